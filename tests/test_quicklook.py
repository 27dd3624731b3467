"""The quick look as a user runs it (korvex-quicklook) on what real folders hold: repeated
measurements numbered by their extension, files too short to be OPUS files, third derivatives,
phases and Raman spectra, truncated and damaged files."""

from pathlib import Path

import numpy as np
import pytest

import korvex
import korvex_tools
import korvex_tools.quicklook
from opuswriter import MapBlock, OpusFile, map_opus_file
from real_samples import sample_files
from tool_files import DIRECTORY_PAST_THE_END, command, run, spectrum_file

AB, SIFG, SPH, RAM = 4, 2, 3, 10  # data type codes
SAMPLE_SIDE = 1


def quicklook(*args, cwd):
    return run([*command("korvex-quicklook"), *args], capture_output=True, text=True, cwd=cwd)


def pictures(done):
    return [line.split(": ", 1)[1] for line in done.stdout.splitlines() if line.startswith("    picture:")]


def test_files_that_differ_in_extension_or_folder_keep_a_picture_each(tmp_path):
    """Repeated measurements soil.0, soil.1 and a soil.0 of another folder: three pictures."""
    pytest.importorskip("matplotlib")
    (tmp_path / "other").mkdir()
    paths = [tmp_path / "soil.0", tmp_path / "soil.1", tmp_path / "other" / "soil.0"]
    for k, path in enumerate(paths):
        path.write_bytes(spectrum_file((0.5, 1.5, 1.0, 0.25 * k)))
    done = quicklook(*map(str, paths), "--out", "pics", cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    names = ["soil.0_AB_2D_NONE.png", "soil.1_AB_2D_NONE.png", "soil.0_AB_2D_NONE_2.png"]
    assert pictures(done) == [str(Path("pics") / name) for name in names]
    assert sorted(p.name for p in (tmp_path / "pics").iterdir()) == sorted(names)


@pytest.mark.parametrize("content, said", [
    (b"", "empty file (0 bytes)"),
    (b"\n\n", "cut short at 2 bytes, inside the 24-byte header of an OPUS file"),
    (b"\x0a\x0a\xfe\xfe" + bytes(6), "cut short at 10 bytes, inside the 24-byte header of an OPUS file"),
], ids=["empty", "2 bytes", "10 bytes"])
def test_an_interrupted_copy_is_reported_and_the_run_goes_on(tmp_path, content, said):
    short = tmp_path / "short.0"
    short.write_bytes(content)
    good = tmp_path / "good.0"
    good.write_bytes(spectrum_file())
    done = quicklook(str(short), str(good), "--out", "pics", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, "")
    lines = done.stdout.splitlines()
    assert lines[:2] == [f"{short}: {said}: an interrupted copy?", f"{good}: OPUS file, {good.stat().st_size} bytes"]
    assert "  data block: ('AB', '2D', 'NONE')" in lines


def test_a_folder_stands_for_its_opus_files(tmp_path):
    for name in ("b.1", "a.0"):
        (tmp_path / name).write_bytes(spectrum_file())
    (tmp_path / "notes.txt").write_text("not a spectrum\n")
    done = quicklook(".", "--out", "pics", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert [line for line in done.stdout.splitlines() if not line.startswith(" ")][:3] == [
        ".: folder of 2 OPUS files, 1 other files skipped",
        *(f"{name}: OPUS file, {len(spectrum_file())} bytes" for name in ("a.0", "b.1"))]


def test_a_third_derivative_is_read(tmp_path):
    path = tmp_path / "d3.0"
    path.write_bytes(spectrum_file(deriv_type=3))
    assert korvex.listContents(str(path)) == [("AB", "2D", "3DER")]
    done = quicklook(str(path), "--out", "pics", cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    assert done.stdout.splitlines()[1:3] == [
        "  data block: ('AB', '2D', '3DER')",
        "    4 points from 4000.00 to 1000.00 (WN), y from 0.25 to 1.5 as stored"]


def test_a_truncated_spectrum_gives_the_range_of_the_values_it_holds(tmp_path):
    path = tmp_path / "cut.0"
    path.write_bytes(spectrum_file((0.5, 1.5), npt=4))
    assert len(korvex.getOpusData(str(path), ("AB", "2D", "NONE")).y) == 2
    done = quicklook(str(path), "--out", "pics", cwd=tmp_path)
    assert done.stdout.splitlines()[2:4] == [
        "    2 points of 4 (the file ends before the rest) from 4000.00 to 3000.00 (WN), y from 0.25 to 1.5 as stored",
        "    largest value 1.5 at x = 3000.0"]


def test_the_read_reports_of_a_damaged_header_are_one_line_and_fail_the_run(tmp_path):
    damaged = tmp_path / "damaged.0"
    damaged.write_bytes(DIRECTORY_PAST_THE_END)
    done = quicklook(str(damaged), "--out", "pics", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        f"{damaged}: OPUS file, 24 bytes",
        "  no data blocks",
        f"{damaged}: damaged header or table: 3 reads ran past the end of the file"
        " (first: error: unpack requires a buffer of 4 bytes)"]
    assert lines[3:] == [] or lines[3].startswith("no pictures: matplotlib is not installed")


@pytest.mark.parametrize("data_type, sample_type, fxv, lxv, label, limits", [
    (SPH, SAMPLE_SIDE, 4000.0, 1000.0, "phase (sample), rad", (4000.0, 1000.0)),
    (AB, 0, 1000.0, 4000.0, "absorbance", (4000.0, 1000.0)),  # infrared: high wavenumbers left
    (RAM, 0, 100.0, 3500.0, "Raman intensity", (100.0, 3500.0)),  # Raman shift: low to high
    (RAM, 0, 3500.0, 100.0, "Raman intensity", (100.0, 3500.0)),
    (SIFG, SAMPLE_SIDE, 0.0, 3.0, "interferogram (sample)", (0.0, 3.0)),  # points: first to last
])
def test_spectrum_axes_by_kind(tmp_path, data_type, sample_type, fxv, lxv, label, limits):
    figure = pytest.importorskip("matplotlib.figure").Figure
    path = tmp_path / "s.0"
    unit = "PNT" if data_type == SIFG else "WN"
    path.write_bytes(spectrum_file(data_type=data_type, sample_type=sample_type, FXV=fxv, LXV=lxv, DXU=unit))
    (block,) = korvex.listContents(str(path))
    result = korvex.getOpusData(str(path), block)
    fig = korvex_tools.quicklook.Plotter(tmp_path, figure).spectrum_figure(result, "s.0")
    (ax,) = fig.axes
    x_label = {RAM: "Raman shift (cm⁻¹)", SIFG: "data point"}.get(data_type, "wavenumber (cm⁻¹)")
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_xlim()) == (x_label, label, limits)
    np.testing.assert_array_equal(ax.lines[0].get_xdata(), result.x)


MAPS = {name: path for name, path in sample_files().items() if name.startswith("maps/")}


@pytest.mark.skipif(not MAPS, reason="no Raman maps in ../shared/samples/maps")
@pytest.mark.parametrize("name", list(MAPS))
def test_every_block_of_a_raman_map_gets_a_picture(tmp_path, name):
    """Series without a grid, unnamed data types and trace series included: one picture per data
    block of OpusFile, and the stage positions drawn on the microscope image."""
    pytest.importorskip("matplotlib")
    path = MAPS[name]
    opus = korvex_tools.OpusFile(path)
    done = quicklook(str(path), "--out", "pics", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    shown = pictures(done)
    assert len(shown) == len(opus.data) == len(set(shown))
    assert sum(block.dimension == "3D" for block in opus.data) == len(opus.data)
    for picture in shown:
        assert (tmp_path / picture).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert done.stdout.count(" (no name)\n") == sum(block.name is None for block in opus.data)


def series_figure(tmp_path, block, opus):
    figure = pytest.importorskip("matplotlib.figure").Figure
    plotter = korvex_tools.quicklook.Plotter(tmp_path, figure)
    return plotter.series_figure(korvex_tools.quicklook.SeriesView(block), "m.0",
                                 korvex_tools.quicklook.microscope_image(opus))


@pytest.mark.skipif(not MAPS, reason="no Raman maps in ../shared/samples/maps")
def test_a_series_is_drawn_as_records_mean_and_positions_on_the_image(tmp_path):
    path = next(iter(MAPS.values()))
    opus = korvex_tools.OpusFile(path)
    block = next(block for block in opus.data if block.dimension == "3D" and block.grid is None and block.records > 1)
    fig = series_figure(tmp_path, block, opus)
    records_ax, mean_ax, stage_ax = fig.axes[:3]
    np.testing.assert_array_equal(records_ax.images[0].get_array(), block.y)
    np.testing.assert_allclose(mean_ax.lines[0].get_ydata(), block.y.mean(axis=0, dtype=np.float64), rtol=1e-6)
    image = opus.images[0]
    assert stage_ax.images[0].get_extent() == list(image.extent)
    assert stage_ax.images[0].get_array().shape[:2] == (image.height, image.width)
    np.testing.assert_array_equal(stage_ax.collections[0].get_offsets(), block.positions[:, :2])


def test_a_series_without_an_image_or_positions_is_still_drawn(tmp_path):
    """A series with no microscope image and no stage positions: the records and their mean."""
    opus = OpusFile()
    map_opus_file(MapBlock().run([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
                  {"NPT": 2, "FXV": 100.0, "LXV": 200.0, "MXY": 6.0, "MNY": 1.0, "DXU": "WN"}, RAM, opus=opus)
    path = tmp_path / "series.0"
    path.write_bytes(opus.build())
    read = korvex_tools.OpusFile(path)
    (block,) = read.data
    assert block.grid is None and block.positions is None and not read.images
    fig = series_figure(tmp_path, block, read)
    records_ax, mean_ax = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    np.testing.assert_array_equal(records_ax.images[0].get_array(), [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    np.testing.assert_array_equal(mean_ax.lines[0].get_ydata(), [3.0, 4.0])
    done = quicklook(str(path), "--out", "pics", cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    assert "    series of 3 records of 2 points from 100.00 to 200.00 (WN), no map grid" in done.stdout.splitlines()
