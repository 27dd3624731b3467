"""korvex-inspect: the directory of OPUS files as a plain-text table, short enough to paste into a
bug report.

    korvex-inspect FILE...

For each file, a header line (path, size, korvex version, Python and platform), then one row per
directory entry, in directory order: its index, type code, what OpusFile took it for, its type
fields (complexType, sampleType, paramType, dataType, derivType, extendType), offset and size in
bytes, what it is, and how it reads ("ok" with a shape or count, or the error's type and message). The directory's own entry and empty entries are rows
too. A file that cannot be read is one line saying why. The exit status is 1 when a file or any
block could not be read, 0 otherwise.
"""

from __future__ import annotations

import argparse
import platform
import struct
import sys
from importlib import metadata

from . import DERIVATIVES, READ_REPORTS, OpusFile, interrupted_copy

COLUMNS = ("#", "code", "role", "cx st pt dt dv ex", "offset", "bytes", "what", "read")


def korvex_version() -> str:
    try:
        return metadata.version("korvex-opus")
    except metadata.PackageNotFoundError:  # run from a source tree that is not installed
        return "unknown"


def header_line(path: str, size: int) -> str:
    return (f"{path}: {size} bytes; korvex {korvex_version()}, Python {platform.python_version()}"
            f" ({platform.python_implementation()}), {platform.platform()}")


def read_text(error: BaseException | None, ok: str) -> str:
    """"ok ..." or, where the block could not be read in whole, the error's type and message."""
    if error is None:
        return ok
    failed = f"{type(error).__name__}: {error}"
    return failed if ok == "" else f"{ok}; {failed}"


def shape_text(array) -> str:
    return "x".join(str(n) for n in array.shape)


def data_row(block) -> tuple[str, str]:
    name = block.name if block.name is not None else f"dataType {block.data_type} (no name)"
    side = "" if block.side is None else f" {block.side}"
    what = f"{name}{side} {block.dimension} {DERIVATIVES[block.derivative]}"
    if block.channel != 1:
        what += f" channel {block.channel}"
    if block.dimension == "3D":
        what += f", {block.records} record{'s' * (block.records != 1)}" + (", grid" if block.grid is not None else ", no grid")
    ok = "" if block.y is None else f"ok {shape_text(block.y)}"
    return what, read_text(block.error, ok)


def parameter_row(block) -> tuple[str, str]:
    side = "" if block.side is None else f" {block.side}"
    return f"{block.kind}{side}", read_text(block.error, f"ok {len(block.parameters)} parameters")


def text_row(block) -> tuple[str, str]:
    return block.kind, read_text(block.error, f"ok {len(block.text)} characters")


def image_row(image) -> tuple[str, str]:
    what = f"microscope image {image.width} x {image.height} pixels of {image.pixel_size:.4g} um"
    return what, read_text(image.error, f"ok {len(image.jpeg)} bytes of JPEG")


def other_row(block) -> tuple[str, str]:
    # An unknown type's `what` is its type fields, which the row shows already.
    return ("unknown type" if block.what.startswith("complexType") else block.what), read_text(block.error, "ok")


ROWS = {"data": data_row, "parameters": parameter_row, "text": text_row, "image": image_row}
ENTRIES_OF_NO_BLOCK = {"empty": "empty entry", "directory": "directory (its own entry)"}


def rows_of(opus: OpusFile) -> tuple[list[tuple[str, ...]], int]:
    """One row per directory entry, with the block OpusFile made of it, and how many of those
    blocks could not be read in whole."""
    rows: list[tuple[str, ...]] = []
    errors = 0
    for index, entry in enumerate(opus.directory):
        if entry.block is None:
            what, read = ENTRIES_OF_NO_BLOCK.get(entry.role, entry.role), ""
        else:
            what, read = ROWS.get(entry.role, other_row)(entry.block)
            errors += entry.block.error is not None
        rows.append((str(index), f"0x{entry.code & 0xFFFFFFFF:08x}", entry.role, " ".join(map(str, entry.fields)),
                     str(entry.offset), str(entry.size_in_words * 4), what, read))
    return rows, errors


def table(rows: list[tuple[str, ...]]) -> list[str]:
    widths = [max(len(row[k]) for row in [COLUMNS, *rows]) for k in range(len(COLUMNS))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
            for row in [COLUMNS, *rows]]


def inspect(path: str) -> tuple[list[str], bool]:
    """The lines printed for one file, and whether everything in it could be read."""
    cut = interrupted_copy(path)
    if cut:
        return [f"{path}: {cut}"], False
    with READ_REPORTS.reading(path):
        try:
            opus = OpusFile(path)
        except (OSError, ValueError, struct.error) as error:
            return [f"{path}: cannot read: {type(error).__name__}: {error}"], False
    lines = [header_line(path, opus.size)]
    rows, errors = rows_of(opus)
    lines += table(rows) if rows else ["  no directory entries"]
    ok = errors == 0
    damage = READ_REPORTS.summary(path)
    if damage:
        lines.append(f"  {damage}")
        ok = False
    return lines, ok


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="korvex-inspect",
                                     description="Print the directory of OPUS files as a table, for bug reports.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="OPUS files")
    args = parser.parse_args(argv)
    failed = False
    for path in args.files:
        lines, ok = inspect(path)
        print("\n".join(lines))
        failed |= not ok
    return 1 if failed else 0


def run() -> None:
    """The korvex-inspect command."""
    sys.exit(main())


if __name__ == "__main__":
    run()
