"""korvex-inspect: every directory entry of a file in one row, with how it reads; files that
cannot be read in one line each, and the exit status."""

import platform

import pytest

import korvex_tools
from korvex_tools.inspect_file import COLUMNS, main
from opuswriter import OpusFile, block_type, float32_block
from real_samples import sample_files
from tool_files import DIRECTORY_PAST_THE_END, command, run, spectrum_file

REAL_FILES = {**sample_files(), **{f"demo/{path.name}": path for path in korvex_tools.DEMO_FILES}}


def inspected(capsys, *paths):
    status = main([str(path) for path in paths])
    out = capsys.readouterr()
    assert out.err == ""
    return status, out.out.splitlines()


def entry_rows(lines):
    """{index: cells} of the table rows, split on the column starts of its heading."""
    heading = next(line for line in lines if line.lstrip().startswith("#  "))
    starts = [heading.index(name) for name in COLUMNS[:-1]] + [heading.index(COLUMNS[-1])]
    rows = {}
    for line in lines[lines.index(heading) + 1:]:
        if not line.startswith("  ") or not line.strip()[0].isdigit():
            continue
        cells = [line[a:b].strip() for a, b in zip(starts, starts[1:] + [None])]
        rows[int(cells[0])] = dict(zip(COLUMNS, cells))
    return rows


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_every_entry_appears_once_with_its_place(capsys, name):
    path = REAL_FILES[name]
    opus = korvex_tools.OpusFile(path)
    status, lines = inspected(capsys, path)
    assert lines[0].startswith(f"{path}: {path.stat().st_size} bytes; korvex ")
    assert f"Python {platform.python_version()}" in lines[0]
    rows = entry_rows(lines)
    assert sorted(rows) == list(range(len(opus.entries)))
    assert [(int(row["code"], 16), int(row["offset"]), int(row["bytes"])) for row in rows.values()] == [
        (code & 0xFFFFFFFF, offset, size * 4) for code, offset, size in opus.entries]
    assert [row["cx st pt dt dv ex"] for row in rows.values()] == [
        " ".join(map(str, entry.fields)) for entry in opus.directory]
    lists = {"data": opus.data, "parameters": opus.parameter_blocks, "text": opus.text_blocks, "image": opus.images,
             "other": opus.other_blocks}
    no_block = {"directory", "empty"}
    for listed, blocks in lists.items():
        roles = {listed} if listed != "other" else {"annotations", "report", "other"}
        assert sorted((int(row["code"], 16), int(row["offset"])) for row in rows.values() if row["role"] in roles) \
            == sorted((block.code & 0xFFFFFFFF, block.offset) for block in blocks)
    unlisted = [row["what"] for row in rows.values() if row["role"] in no_block]
    assert unlisted.count("directory (its own entry)") <= 1
    assert set(unlisted) <= {"directory (its own entry)", "empty entry"}
    failed = any(block.error is not None for group in lists.values() for block in group)
    assert status == (1 if failed else 0)


def test_a_damaged_block_shows_its_error_and_the_others_read(capsys, tmp_path):
    path = tmp_path / "cut.0"
    path.write_bytes(spectrum_file((0.5, 1.5), npt=4))
    status, lines = inspected(capsys, path)
    rows = entry_rows(lines)
    assert status == 1
    assert [(row["role"], row["what"], row["read"]) for row in rows.values()] == [
        ("parameters", "data", "ok 6 parameters"),
        ("data", "AB 2D NONE", "ok 2; ValueError: Data block ends after 2 of its 4 values")]
    assert rows[1]["cx st pt dt dv ex"].split()[2:] == ["0", "4", "0", "0"]


def test_empty_entries_unnamed_data_and_unknown_types_are_rows(capsys, tmp_path):
    opus = OpusFile()
    opus.add_entry(0)
    opus.add_block(block_type(data_type=40, param_type=1), b"END\0" + bytes(4))
    opus.add_block(block_type(data_type=40), float32_block([1.0, 2.0]))
    opus.add_block(block_type(extend_type=99), bytes(8))
    path = tmp_path / "odd.0"
    path.write_bytes(opus.build())
    status, lines = inspected(capsys, path)
    whats = [row["what"] for row in entry_rows(lines).values()]
    assert whats[0] == "empty entry"
    assert any(what.startswith("dataType 40 (no name)") for what in whats)
    assert "unknown type" in whats
    assert len(whats) == len(korvex_tools.OpusFile(path).entries)


def test_files_that_cannot_be_read_are_one_line_each_and_the_rest_still_print(tmp_path):
    not_opus = tmp_path / "notes.txt"
    not_opus.write_text("plain text\n")
    empty = tmp_path / "empty.0"
    empty.write_bytes(b"")
    damaged = tmp_path / "damaged.0"
    damaged.write_bytes(DIRECTORY_PAST_THE_END)
    good = tmp_path / "good.0"
    good.write_bytes(spectrum_file())
    missing = tmp_path / "absent.0"
    done = run([*command("korvex-inspect"), *map(str, (not_opus, empty, missing, damaged, good))],
               capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "")
    lines = done.stdout.splitlines()
    assert lines[:3] == [f"{not_opus}: cannot read: ValueError: Can't process a non-Opus file",
                         f"{empty}: empty file (0 bytes): an interrupted copy?",
                         f"{missing}: cannot read: FileNotFoundError: " + lines[2].split("FileNotFoundError: ", 1)[-1]]
    assert lines[3].startswith(f"{damaged}: 24 bytes; korvex ")
    assert "  damaged header or table: 3 reads ran past the end of the file" in "\n".join(lines)
    assert any(line.startswith(f"{good}: {good.stat().st_size} bytes; korvex ") for line in lines)


def test_a_good_file_alone_exits_0(tmp_path):
    good = tmp_path / "good.0"
    good.write_bytes(spectrum_file())
    done = run([*command("korvex-inspect"), str(good)], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    rows = entry_rows(done.stdout.splitlines())
    assert [(row["role"], row["what"], row["read"]) for row in rows.values()] == [
        ("parameters", "data", "ok 6 parameters"), ("data", "AB 2D NONE", "ok 4")]
