"""korvex-export as a user runs it: a folder of OPUS files out to NetCDF files that xarray opens and
CSV files that NumPy reads, with the same values korvex returns; what could not be read is listed
and fails the run."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import SAMPLE_NAMES
from korvex_tools import OpusFile, block_text, name_parts
from korvex_tools.export import csv_columns
from korvex_tools.progress import Progress
from result_files import write_kinds
from opuswriter import OpusFile as FileWriter
from tool_files import DIRECTORY_PAST_THE_END, add_spectrum, command, interrupted_copies, run, spectrum_file

AB, SIFG, RAM = 4, 2, 10  # data type codes
SAMPLE_SIDE = 1


@pytest.fixture
def folder(tmp_path):
    """The three result kinds (a NaN and a Windows-1252 text among them), a third derivative, a
    truncated Raman spectrum, a file whose block cannot be read, a text file, and a subfolder with
    a file of the same name as one above."""
    given = tmp_path / "in"
    given.mkdir()
    write_kinds(given)
    (given / "third.0").write_bytes(spectrum_file([1.0, 2.0, 3.0], deriv_type=3))
    (given / "raman.1").write_bytes(spectrum_file([5.0, 6.0], npt=4, data_type=RAM, FXV=100.0, LXV=400.0))
    (given / "no_npt.0").write_bytes(spectrum_file([1.0], NPT=None))
    (given / "notes.txt").write_text("not a spectrum\n")
    (given / "sub").mkdir()
    (given / "sub" / "spectrum.0").write_bytes(spectrum_file([7.0, 8.0], SNM="second"))
    return given


def export(*args, cwd):
    return run([*command("korvex-export"), *map(str, args)], capture_output=True, text=True, cwd=cwd)


def check_netcdf(netcdf, source):
    """The file opens with xarray and holds every block of `source` that OpusFile reads values
    from, named as the engine names it, with its values, axes, parameters and source path."""
    xr = pytest.importorskip("xarray")
    from korvex_tools.xarray_backend import variable_names

    opus = OpusFile(str(source))
    readable = {name: block for name, block in zip(variable_names(opus.data), opus.data) if block.y is not None}
    with xr.open_dataset(netcdf) as dataset:
        assert sorted(dataset.data_vars) == sorted(readable)
        assert dataset.attrs["source"] == str(source.resolve())
        for name, block in readable.items():
            variable = dataset[name]
            assert variable.attrs["source"] == str(source.resolve())
            parameters = {label: variable.attrs[label] for label in block.parameters}
            assert parameters == block.parameters
            assert [type(value) for value in map(lambda v: v.item() if hasattr(v, "item") else v,
                                                 parameters.values())] == [type(v) for v in block.parameters.values()]
            names = None if block.trace_names is None else np.array(block.trace_names)
            if block.grid is not None:
                data, axes = block.grid.y, [block.grid.mapY, block.grid.mapX, block.x if names is None else names]
                assert variable.dims[:2] == ("mapY", "mapX")
                assert [dataset[d].attrs["units"] for d in variable.dims[:2]] == ["um", "um"]
            elif block.dimension == "2D":  # a spectrum cut short: on the x values that have a y
                data, axes = block.y, [block.x[:len(block.y)]]
            else:
                data, axes = block.y, [names, block.x]
            assert variable.dtype == np.float32 and variable.values.tobytes() == data.tobytes()
            for dim, values in zip(variable.dims, axes):
                if values is None:  # a series' records have no coordinate of their own
                    assert dim not in dataset.coords
                    continue
                coordinate = dataset[dim].values
                assert coordinate.dtype.kind == values.dtype.kind
                np.testing.assert_array_equal(coordinate, values, strict=values.dtype.kind != "U")


def csv_blocks(source):
    """{CSV file name (without the folder's part): OpusFile block} of a file's spectra: by type, or
    the type's number, channel and side; of blocks of one name, the last keeps it (getOpusData's),
    those before take _1, _2 ..."""
    named = {}
    for block in OpusFile(str(source)).data:
        if block.dimension == "2D" and block.y is not None:
            named.setdefault(f"{source.name}_{'_'.join(name_parts(block))}", []).append(block)
    found = {}
    for base, blocks in named.items():
        found.update({f"{base}_{k}.csv": block for k, block in enumerate(blocks[:-1], 1)})
        found[f"{base}.csv"] = blocks[-1]
    return found


def check_csv(csv, source, block):
    """The file opens into its two named columns with pandas, numpy.loadtxt and numpy.genfromtxt, as
    the OpusFile block's values; its comment lines hold the block, its own parameters and those of
    its side's blocks."""
    pd = pytest.importorskip("pandas")
    x, y = block.x[:len(block.y)], block.y
    names = csv.read_text(encoding="utf-8").splitlines()[0].split(",")
    assert names == list(csv_columns(block))
    # pandas before 3 parses floats exactly only when asked (pandas 3 does by default, and deprecates the option)
    exact = {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}
    frame = pd.read_csv(csv, comment="#", **exact)
    assert list(frame.columns) == names
    loaded = np.loadtxt(csv, delimiter=",", skiprows=1, ndmin=2, encoding="utf-8")
    named = np.atleast_1d(np.genfromtxt(csv, delimiter=",", names=True, encoding="utf-8"))
    for x_read, y_read in [(frame[names[0]].to_numpy(), frame[names[1]].to_numpy()), (loaded[:, 0], loaded[:, 1]),
                           (named[named.dtype.names[0]], named[named.dtype.names[1]])]:
        # pandas reads a column of whole numbers (the points of an interferogram) as integers
        np.testing.assert_array_equal(x_read.astype(np.float64), x, strict=True)
        assert y_read.astype(np.float32).tobytes() == y.tobytes()
    comments = [line[2:] for line in csv.read_text(encoding="utf-8").splitlines() if line.startswith("# ")]
    assert comments[:3] == [f"korvex export of {source.resolve()}", f"block: {block_text(block, short=True)}",
                            f"offset: {block.offset}"]
    assert [line for line in comments if " = " in line] == [
        f"{label} = {value}" for label, value in block.parameters.items()] + [
        f"{side.kind}.{label} = {value}" for side in block.side_blocks if side is not block.parameter_block
        for label, value in side.parameters.items()]


@pytest.mark.parametrize("params, columns", [
    ({}, ("wavenumber_cm-1", "absorbance")),
    ({"data_type": RAM, "FXV": 100.0, "LXV": 400.0}, ("raman_shift_cm-1", "raman_intensity")),
    ({"data_type": SIFG, "sample_type": SAMPLE_SIDE, "DXU": "PNT"}, ("point", "interferogram_sample")),
    ({"deriv_type": 1, "DXU": "MI"}, ("wavelength_um", "absorbance_first_derivative")),
    ({"deriv_type": 3, "DXU": None}, ("x", "absorbance_third_derivative")),
])
def test_csv_column_names_say_what_and_in_which_unit(write_file, params, columns):
    path = write_file(spectrum_file(**params))
    (block,) = OpusFile(str(path)).data
    assert csv_columns(block) == columns


def test_a_folder_to_netcdf(folder, tmp_path):
    pytest.importorskip("h5netcdf")
    done = export(folder, "--to", "netcdf", "--out", "nc", cwd=tmp_path)
    assert done.returncode == 1
    # The blocks are OpusFile's: a spectrum whose file ends inside its values is written with the
    # values there are, and said so.
    assert done.stdout.splitlines() == [
        "6 OPUS files, 1 other files skipped",
        "5 data blocks written to 5 netcdf files in nc",
        "2 problems in 2 files:",
        f"  {folder / 'no_npt.0'}: AB: KeyError: 'NPT'",
        f"  {folder / 'raman.1'}: RAM: ValueError: Data block ends after 2 of its 4 values",
    ]
    assert done.stderr == ""  # no progress bar when standard error is no terminal
    names = ["map_cube.0", "raman.1", "spectrum.0", "third.0", "trace_maps.0"]
    assert sorted(p.name for p in (tmp_path / "nc").iterdir()) == [f"{name}.nc" for name in names]
    for name in names:
        check_netcdf(tmp_path / "nc" / f"{name}.nc", folder / name)
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(tmp_path / "nc" / "raman.1.nc") as cut:
        assert cut["RAM"].shape == (2,)
        assert cut["RAM"].attrs["error"] == "ValueError: Data block ends after 2 of its 4 values"


def test_netcdf_layout(folder, tmp_path):
    """What an xarray user sees: named axes with units, a truncated spectrum on the x values that
    have a y, trace names as a coordinate, NaN kept as a value."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    (folder / "whole_raman.1").write_bytes(spectrum_file([5.0, 6.0], data_type=RAM, FXV=100.0, LXV=200.0))
    export(folder / "whole_raman.1", folder / "map_cube.0", folder / "trace_maps.0", folder / "spectrum.0", "--to",
           "netcdf", "--out", "nc", cwd=tmp_path)
    with xr.open_dataset(tmp_path / "nc" / "whole_raman.1.nc") as raman:
        assert raman["RAM"].dims == ("raman_shift",)
        assert raman["raman_shift"].values.tolist() == [100.0, 200.0]
        assert raman["raman_shift"].attrs == {"units": "cm-1", "long_name": "raman shift"}
    with xr.open_dataset(tmp_path / "nc" / "map_cube.0.nc") as cube:  # its file gives no x unit
        assert cube["AB"].dims == ("mapY", "mapX", "x")
        assert cube["x"].attrs == {"long_name": "x"}
    with xr.open_dataset(tmp_path / "nc" / "trace_maps.0.nc") as traces:
        assert traces["trace"].values.tolist() == ["CH2", "OH"]
        assert traces["TRC"].sel(trace="OH").values.tolist() == [[7.0] * 3] * 2
        assert traces["mapY"].values.tolist() == [1.0, 1.5]
    with xr.open_dataset(tmp_path / "nc" / "spectrum.0.nc") as single:
        assert np.isnan(single["AB"].values[1])
        assert single["AB"].attrs["SNM"] == "für"


def test_a_folder_to_csv_and_its_subfolders(folder, tmp_path):
    done = export(folder, "--to", "csv", "--out", "csv", "--recursive", "--jobs", "2", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        "7 OPUS files, 1 other files skipped",
        "4 data blocks written to 4 csv files in csv",
        "2 map blocks left out: CSV holds single spectra; --to netcdf writes maps",
        "2 problems in 2 files:",
        f"  {folder / 'no_npt.0'}: AB 2D NONE: KeyError: 'NPT'",
        f"  {folder / 'raman.1'}: RAM 2D NONE: ValueError: Data block ends after 2 of its 4 values",
    ]
    written = {"raman.1_RAM_2D_NONE.csv": folder / "raman.1", "spectrum.0_AB_2D_NONE.csv": folder / "spectrum.0",
               "third.0_AB_2D_3DER.csv": folder / "third.0",
               "sub/spectrum.0_AB_2D_NONE.csv": folder / "sub" / "spectrum.0"}
    out = tmp_path / "csv"
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*.csv")) == sorted(
        str(out / name)[len(str(out)) + 1:] for name in written)
    for name, source in written.items():
        (block,) = csv_blocks(source).values()
        check_csv(out / name, source, block)
    assert "# the file ends after 2 of 4 values" in (out / "raman.1_RAM_2D_NONE.csv").read_text(encoding="utf-8")


def test_repeated_and_unnamed_spectra_each_get_a_csv_file(tmp_path):
    """Every spectrum of the file: of two AB blocks the last keeps the plain name (the one
    getOpusData reads), the first takes _1; a type without a name is named by its number."""
    opus = add_spectrum(add_spectrum(FileWriter(), [1.0, 2.0]), [3.0, 4.0])
    add_spectrum(opus, [5.0, 6.0], data_type=22, DXU="PNT")
    source = tmp_path / "many.0"
    source.write_bytes(opus.build())
    done = export(source, "--to", "csv", "--out", "csv", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    expected = csv_blocks(source)
    assert sorted(expected) == ["many.0_AB_2D_NONE.csv", "many.0_AB_2D_NONE_1.csv",
                                "many.0_dataType22_channel1_2D_NONE.csv"]
    assert sorted(p.name for p in (tmp_path / "csv").iterdir()) == sorted(expected)
    for name, block in expected.items():
        check_csv(tmp_path / "csv" / name, source, block)
    assert expected["many.0_AB_2D_NONE.csv"].y.tolist() == [3.0, 4.0]


def test_files_of_the_same_name_get_outputs_of_their_own(folder, tmp_path):
    done = export(folder / "spectrum.0", folder / "sub" / "spectrum.0", "--to", "csv", "--out", "csv", cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    for name, source in (("spectrum.0_AB_2D_NONE.csv", folder / "spectrum.0"),
                         ("spectrum.0_2_AB_2D_NONE.csv", folder / "sub" / "spectrum.0")):
        check_csv(tmp_path / "csv" / name, source, OpusFile(str(source)).data[0])


def test_the_real_files(samples_dir, tmp_path):
    pytest.importorskip("h5netcdf")
    for to in ("netcdf", "csv"):
        done = export(samples_dir, "--to", to, "--out", to, cwd=tmp_path)
        assert done.returncode == 0, done.stdout
        assert done.stdout.splitlines()[0].startswith(f"{len(SAMPLE_NAMES)} OPUS files, ")
    for source in sorted(samples_dir.iterdir()):
        if (tmp_path / "netcdf" / f"{source.name}.nc").exists():
            check_netcdf(tmp_path / "netcdf" / f"{source.name}.nc", source)
            for name, block in csv_blocks(source).items():
                check_csv(tmp_path / "csv" / name, source, block)


def test_without_xarray_it_says_what_to_install(folder, tmp_path):
    script = ("import sys; sys.modules['xarray'] = None; from korvex_tools.export import main;"
              " sys.exit(main(sys.argv[1:]))")
    done = subprocess.run([sys.executable, "-c", script, str(folder), "--to", "netcdf"], capture_output=True,
                          text=True, cwd=tmp_path)
    assert done.returncode == 2
    assert "python -m pip install xarray h5netcdf h5py" in done.stderr
    assert list(tmp_path.iterdir()) == [folder]


class Terminal:
    """A stream that says it is a terminal and keeps what is written."""

    def __init__(self, tty=True):
        self.text, self.tty = "", tty

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


def test_the_progress_bar_is_drawn_on_a_terminal_only():
    terminal = Terminal()
    with Progress(3, "files", terminal) as progress:
        for _ in range(3):
            progress.advance()
        final = progress.line()
    assert final.startswith("100% |#") and " 3/3 files, " in final and "." not in final.split("|")[1]
    first, last, cleared = terminal.text.split("\r")[1:-1]
    assert first.startswith("  0% |...") and " 0/3 files, " in first
    # The bar is as wide as the rate's digits leave it, and the rate moves between two lines: a whole
    # clock tick (15.6 ms on Windows) may pass between them, or none.
    assert last.startswith("100% |###") and set(last.split("|")[1]) == {"#"} and " 3/3 files, " in last
    assert cleared.strip() == "" and len(cleared) >= len(last)
    piped = Terminal(tty=False)
    with Progress(3, "files", piped) as progress:
        progress.advance(3)
    assert piped.text == ""


@pytest.mark.parametrize("tool", ["korvex-batch", "korvex-export", "korvex-quicklook"])
def test_every_tool_fails_interrupted_copies_by_name_alike(tmp_path, tool):
    """Empty and cut files named as OPUS files are, and a file whose directory lies past its end,
    each named with what is wrong with it, in every tool; other files stay skipped; nothing goes
    to standard error (no unraisable reports)."""
    folder = tmp_path / "in"
    folder.mkdir()
    said = interrupted_copies(folder)
    (folder / "directory.0").write_bytes(DIRECTORY_PAST_THE_END)
    said["directory.0"] = "damaged header or table: "
    options = {"korvex-export": ["--to", "csv"], "korvex-quicklook": []}.get(tool, [])
    done = run([*command(tool), str(folder), *options], capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, "")
    reported = {}
    for line in done.stdout.splitlines():
        for name, text in said.items():
            if f"{name}: {text}" in line:
                reported[name] = Path(line.strip().split(f": {text}")[0])
    assert {name: path.resolve() for name, path in reported.items()} == {
        name: (folder / name).resolve() for name in said}
    skipped = "1 other files skipped"  # empty.txt
    assert skipped in done.stdout
    if tool != "korvex-quicklook":
        assert done.stdout.startswith(f"{len(said) + 1} OPUS files, {skipped}")  # whole.0 too


@pytest.mark.parametrize("tool, options", [("korvex-export", ["--to", "csv"]), ("korvex-quicklook", [])])
@pytest.mark.parametrize("out", ["a_file", "a_file/below"])
def test_an_output_folder_that_cannot_be_written_stops_the_run_at_once(folder, tmp_path, tool, options, out):
    if tool == "korvex-quicklook":
        pytest.importorskip("matplotlib")  # without it, nothing is written
    (tmp_path / "a_file").write_text("in the way\n")
    done = run([*command(tool), str(folder / "spectrum.0"), str(folder / "raman.1"), *options,
               "--out", out], capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"{tool}: cannot write into {Path(out)}: ")  # as the system writes the path
