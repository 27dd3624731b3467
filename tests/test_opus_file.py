"""korvex_tools.OpusFile: every block of a file read at once, each block on its own, a bad block
never costing the others, and the same values as korvex.getOpusData where both give them."""

import datetime
import os
import struct
import warnings
from collections import Counter

import numpy as np
import pytest

import korvex
import korvex_tools
from checks import PATH_KINDS, assert_same_error, comparable, raised_by
from opuswriter import (ACQUISITION_PARAMETERS, DATA_PARAMETERS, EXTEND_3D, MAGIC, MapBlock, OpusFile, block_type,
                        float32_block, map_opus_file, param_block, param_block_from_dict)
from real_samples import sample_files

SAMPLES = sample_files()
REAL_FILES = {**{name: path for name, path in SAMPLES.items()},
              **{f"demo/{path.name}": path for path in korvex_tools.DEMO_FILES}}
MAPS = {name: path for name, path in SAMPLES.items() if name.startswith("maps/")}
DIRECTORY_CODE = block_type(data_type=13)
DERIVATIVES = ("NONE", "1DER", "2DER", "3DER")

AB = block_type(data_type=4)
SPECTRUM = {"NPT": 3, "FXV": 1.0, "LXV": 3.0, "DXU": "WN"}


def spectrum_opus(opus=None, data_type=4, sample_type=0, params=SPECTRUM, values=(1.0, 2.0, 3.0)):
    """A file (or `opus`) with one 2D data block and its own parameter block."""
    opus = OpusFile() if opus is None else opus
    opus.add_block(block_type(data_type=data_type, sample_type=sample_type), float32_block(values))
    opus.add_block(block_type(data_type=data_type, sample_type=sample_type, param_type=DATA_PARAMETERS),
                   params if isinstance(params, bytes) else param_block_from_dict(params))
    return opus


def placed(block):
    return (block.code, block.offset)


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_every_directory_entry_is_in_exactly_one_list(name):
    read = korvex_tools.OpusFile(REAL_FILES[name])
    listed = Counter(placed(block) for group in (read.data, read.parameter_blocks, read.text_blocks, read.images,
                                                 read.other_blocks) for block in group)
    expected = Counter((code, offset) for code, offset, _ in read.entries
                       if code != 0 and code & 0x3FFFFFF != DIRECTORY_CODE)
    assert listed == expected
    # The directory names each entry's block, and each block is there once.
    blocks = [entry.block for entry in read.directory if entry.block is not None]
    assert len({id(block) for block in blocks}) == len(blocks) == sum(expected.values())
    assert all((entry.code, entry.offset) == placed(entry.block) for entry in read.directory if entry.block is not None)
    assert [entry[:3] for entry in read.directory] == read.entries
    assert {entry.role for entry in read.directory if entry.block is None} <= {"empty", "directory"}
    assert read.size == os.path.getsize(REAL_FILES[name])
    assert read.path == str(REAL_FILES[name])


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_values_are_those_of_get_opus_data(name):
    """For each listed triple, the last block of it gives getOpusData's x and y (a spectrum) or
    its cube and axes (a map with a grid); its own parameters are all in getOpusData's."""
    path = str(REAL_FILES[name])
    read = korvex_tools.OpusFile(path)
    assert all(block.error is None for block in read.data)
    checked = 0
    for triple in dict.fromkeys(korvex.listContents(path)):
        kind, dimension, derivative = triple
        last = [block for block in read.data if (block.name, block.dimension, DERIVATIVES[block.derivative]) == triple][-1]
        request = (kind, dimension, "NDER" if derivative == "3DER" else derivative)
        if dimension == "3D" and last.grid is None:
            # No geometry (the hand-placed points of OPUS 7.2 maps): getOpusData has no cube to
            # give, and the series is there all the same.
            with pytest.raises(KeyError):
                korvex.getOpusData(path, request)
            assert last.y.shape == (last.records, last.parameters["NPT"])
            checked += 1
            continue
        result = korvex.getOpusData(path, request)
        assert comparable(last.x) == comparable(result.x)
        if dimension == "2D":
            assert comparable(last.y) == comparable(result.y)
        elif last.grid is not None:
            cube = result.traces if kind == "TRC" else result.spectra
            assert comparable(last.grid.y) == comparable(cube)
            assert comparable(last.grid.mapX) == comparable(result.mapX)
            assert comparable(last.grid.mapY) == comparable(result.mapY)
        for label, value in last.parameters.items():
            if label not in ("DAT", "TIM"):
                assert label in result.parameters
        checked += 1
    assert checked == len(set(korvex.listContents(path)))


@pytest.mark.skipif(not MAPS, reason="the Raman maps of ../shared/samples/maps are not here")
@pytest.mark.parametrize("name", list(MAPS))
def test_raman_maps_give_series_positions_and_the_image(name):
    read = korvex_tools.OpusFile(MAPS[name])
    series = [block for block in read.data if block.dimension == "3D"]
    assert series
    for block in series:
        npt = block.parameters["NPT"]
        assert block.y.dtype == np.float32 and block.y.shape == (block.records, npt)
        assert block.positions.dtype == np.float64 and block.positions.shape in ((block.records, 2), (block.records, 3))
        assert block.store_table.dtype == np.int32 and block.store_table.shape[1] == 2
        assert all(values.shape == (block.records,) for values in block.info.values())
        if block.name == "TRC":
            assert len(block.trace_names) == block.records and all(block.trace_names)
        else:
            assert (block.info["NPT"] == npt).all()
            assert np.isfinite(block.positions[:, :2]).all()
        srt = block.info.get("SRT")
        if srt is not None and srt.any():
            assert block.record_times[0] == 0 and (np.diff(block.record_times) > 0).all()
        else:
            assert block.record_times is None
    assert len(read.images) == 1
    image = read.images[0]
    assert image.error is None and image.jpeg[:2] == b"\xff\xd8" and image.jpeg[-2:] == b"\xff\xd9"
    left, right, bottom, top = image.extent
    assert right - left == pytest.approx(image.width * image.pixel_size)
    # Every point lies inside the image.
    points = read.find("RAM").positions
    assert ((points[:, 0] >= left) & (points[:, 0] <= right)).all()
    assert ((points[:, 1] >= min(top, bottom)) & (points[:, 1] <= max(top, bottom))).all()
    assert [text.kind for text in read.text_blocks] == ["history"]
    assert "Version" in read.text_blocks[0].text
    assert read.find("RAM").datetime.tzinfo is not None


def two_sided_file():
    """A sample single channel and a reference single channel, each with its own parameter block,
    and acquisition blocks of both sides: two of the sample's, complementing each other."""
    opus = OpusFile()
    spectrum_opus(opus, data_type=1, sample_type=1, params={**SPECTRUM, "DAT": "05/02/2021"}, values=(1.0, 2.0, 3.0))
    spectrum_opus(opus, data_type=1, sample_type=2, params={**SPECTRUM, "NPT": 2, "LXV": 2.0}, values=(7.0, 8.0))
    opus.add_block(block_type(param_type=ACQUISITION_PARAMETERS, sample_type=1), param_block_from_dict({"NSS": 16}))
    opus.add_block(block_type(param_type=ACQUISITION_PARAMETERS, sample_type=2), param_block_from_dict({"NSR": 32}))
    opus.add_block(block_type(param_type=ACQUISITION_PARAMETERS, sample_type=1), param_block_from_dict({"RES": 4.0}))
    return opus


def test_own_parameters_and_side_blocks_never_mix_the_sides(tmp_path):
    read = korvex_tools.OpusFile(two_sided_file().write(tmp_path / "sides.0"))
    sample, reference = read.find("SSC"), read.find("RSC")
    assert (sample.side, reference.side) == ("sample", "reference")
    assert sample.parameters == {**SPECTRUM, "DAT": "05/02/2021"}
    assert reference.parameters == {**SPECTRUM, "NPT": 2, "LXV": 2.0}
    assert sample.parameter_block.kind == "data" and sample.parameter_block.side == "sample"
    assert [block.parameters for block in sample.side_blocks] == [{"NSS": 16}, {"RES": 4.0}]
    assert [block.parameters for block in reference.side_blocks] == [{"NSR": 32}]
    assert [block.kind for block in sample.side_blocks + reference.side_blocks] == ["acquisition"] * 3
    assert comparable(sample.y) == comparable(np.array([1, 2, 3], np.float32))
    assert comparable(reference.y) == comparable(np.array([7, 8], np.float32))
    assert comparable(reference.x) == comparable(np.linspace(1.0, 2.0, 2))
    assert read.find("SSC", "sample") is sample and read.blocks(side="reference") == [reference]
    assert read.blocks("SSC", "reference") == []
    with pytest.raises(KeyError, match="SSC"):
        read.find("SSC", "reference")


def bad_cases():
    """name -> (file with a bad block beside a good AB block, list the bad block is in, what its
    error is)."""
    npt_past_file = spectrum_opus(params={**SPECTRUM, "NPT": 2**30})
    no_npt = spectrum_opus(params={"FXV": 1.0, "LXV": 3.0})
    bad_type = OpusFile()
    bad_type.add_block(block_type(param_type=ACQUISITION_PARAMETERS), param_block([("BAD", 7, b"")]))
    geometry = {"NPT": 2, "FXV": 1.0, "LXV": 2.0, "NPX": 1, "NPY": 1}
    endless = map_opus_file(MapBlock().entry(1, 2**31 - 1).raw(float32_block([1.0, 2.0])), geometry)
    return {
        "NPT past the file": (npt_past_file, "data", (ValueError, "NPT of 1073741824 is more than a file")),
        "missing NPT": (no_npt, "data", (KeyError, "'NPT'")),
        "parameter of a bad type": (bad_type, "parameter_blocks",
                                    (ValueError, "Unexpected value for reading parameter type: 7")),
        "3D block of 2^31 - 1 records": (endless, "data", (ValueError, "Data block ends inside record 1")),
    }


@pytest.mark.parametrize("case", list(bad_cases()))
def test_one_bad_block_never_costs_the_file(case, tmp_path):
    opus, where, (error_type, message) = bad_cases()[case]
    good = spectrum_opus(opus, values=(4.0, 5.0, 6.0))
    read = korvex_tools.OpusFile(good.write(tmp_path / "bad.0"))
    bad = [block for block in getattr(read, where) if block.error is not None]
    assert len(bad) == 1
    assert isinstance(bad[0].error, error_type) and str(bad[0].error).startswith(message)
    if where == "data":
        assert bad[0].y is None and bad[0].x is None
    ab = [block for block in read.data if block.name == "AB" and block.error is None][-1]
    assert comparable(ab.y) == comparable(np.array([4, 5, 6], np.float32))
    assert comparable(ab.x) == comparable(np.linspace(1.0, 3.0, 3))
    assert len(read.data) + len(read.parameter_blocks) == len(read.entries)


@pytest.mark.parametrize("ends", [(1, 4, 4), (7497.697861283203, 599.7386920933837, 3578), (2.5, 9.0, 1),
                                  (2.5, 9.0, 0), (1e308, -1e308, 3), (1.0, float("inf"), 3)],
                         ids=["ints", "descending", "one value", "no values", "ends NumPy spaces", "infinite end"])
def test_x_is_numpy_linspace_of_its_ends(ends, tmp_path):
    """x is spaced natively where that gives NumPy's values, and left to NumPy where it does not:
    the same bits, warnings or not, either way."""
    first, last, count = ends
    opus = spectrum_opus(params={"NPT": count, "FXV": first, "LXV": last}, values=[0.0] * count)
    read = korvex_tools.OpusFile(opus.write(tmp_path / "x.0"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's of an infinite end, on either side
        x = read.data[0].x
        expected = np.linspace(first, last, count)
    assert read.data[0].error is None
    assert x.dtype == np.float64 and comparable(x) == comparable(expected)


@pytest.mark.parametrize("kind", list(PATH_KINDS))
def test_not_an_opus_file_raises_what_list_contents_raises(kind, tmp_path):
    files = {"missing": tmp_path / "missing.0", "directory": tmp_path}
    for name, data in {"short": MAGIC[:2], "other": bytes(24), "empty": b""}.items():
        files[name] = tmp_path / f"{name}.0"
        files[name].write_bytes(data)
    for name, path in files.items():
        argument = PATH_KINDS[kind](path)
        assert_same_error(raised_by(korvex_tools.OpusFile, argument), raised_by(korvex.listContents, argument))
    spectrum = spectrum_opus().write(tmp_path / "spectrum.0")
    assert korvex_tools.OpusFile(PATH_KINDS[kind](spectrum)).path == str(spectrum)
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        korvex_tools.OpusFile(3)


DATES = {
    "day first, GMT+1": ("05/02/2021", "11:44:26.088 (GMT+1)",
                         datetime.datetime(2021, 2, 5, 11, 44, 26, 88000,
                                           datetime.timezone(datetime.timedelta(hours=1)))),
    "year first, GMT-3": ("2023/03/29", "13:07:17 (GMT-3)",
                          datetime.datetime(2023, 3, 29, 13, 7, 17, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))),
    "no zone": ("2012/11/09", "11:45:34", datetime.datetime(2012, 11, 9, 11, 45, 34)),
    "no such day": ("31/02/2021", "11:44:26", None),
    "no time": ("2012/11/09", None, None),
    "no date": (None, "11:45:34", None),
}


@pytest.mark.parametrize("case", list(DATES))
def test_datetime_is_aware_naive_or_none(case, tmp_path):
    date, time, expected = DATES[case]
    params = {**SPECTRUM, **({} if date is None else {"DAT": date}), **({} if time is None else {"TIM": time})}
    read = korvex_tools.OpusFile(spectrum_opus(params=params).write(tmp_path / "dated.0"))
    value = read.data[0].datetime
    assert value == expected and read.datetime == expected
    if expected is not None:
        assert value.utcoffset() == expected.utcoffset()  # naive stays naive, the zone is the file's


def test_repr_names_what_the_file_and_blocks_hold(tmp_path):
    opus = two_sided_file()
    opus.add_block(block_type(data_type=33, sample_type=1), float32_block([1.0, 2.0]))
    opus.add_block(block_type(data_type=33, sample_type=1, param_type=DATA_PARAMETERS),
                   param_block_from_dict({**SPECTRUM, "NPT": 2}))
    opus.add_block(block_type(data_type=4, extend_type=99), b"\0" * 8)
    # A text in Windows-1252, and a paramType without a name.
    opus.add_block(block_type(param_type=10), param_block([("SNM", 2, b"f\x80r\xfc")]))
    opus.add_block(block_type(param_type=50), param_block_from_dict({"ABC": 1}))
    path = opus.write(tmp_path / "sides.0")
    read = korvex_tools.OpusFile(path)
    assert [(block.kind, block.side, block.parameters) for block in read.parameter_blocks[-2:]] == [
        ("sample", None, {"SNM": "f\u20acr\u00fc"}), (50, None, {"ABC": 1})]
    channel = read.data[-1]
    assert (channel.name, channel.data_type, channel.channel) == (None, 33, 2)
    assert repr(channel) == f"<DataBlock dataType 33 channel 2 sample 2D 2 WN at {channel.offset}>"
    assert repr(read.find("RSC")) == f"<DataBlock RSC reference 2D 2 WN at {read.find('RSC').offset}>"
    text = repr(read)
    assert text.splitlines()[0] == f"<OpusFile {str(path)!r}: {os.path.getsize(path)} bytes, 3 data blocks"
    assert repr(read.find("SSC")) in text and repr(channel) in text
    assert text.splitlines()[-1] == "  8 parameter blocks, 0 text blocks, 0 images, 1 other blocks>"
    assert repr(read.parameter_blocks[-1]).startswith("<ParameterBlock ")
    assert "dataType 4" in read.other_blocks[0].what and "extendType 99" in read.other_blocks[0].what


def test_arrays_own_the_core_memory_and_are_writable(tmp_path):
    read = korvex_tools.OpusFile(spectrum_opus().write(tmp_path / "a.0"))
    y = read.data[0].y
    assert y.flags.c_contiguous and y.flags.writeable and y.base is not None
    del read
    y[0] = 9.0  # the memory lives with the array
    assert comparable(y) == comparable(np.array([9, 2, 3], np.float32))


def test_a_cube_with_its_grid_is_the_cube_of_get_opus_data(tmp_path):
    geometry = {"NPT": 2, "FXV": 1.0, "LXV": 2.0, "AOX": 0.0, "AOY": 0.0, "DDX": 1.0, "DDY": 1.0, "NPX": 2, "NPY": 2,
                "MXY": 6.0, "MNY": 1.0}
    path = str(map_opus_file(MapBlock(info_size=4).run([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), geometry)
               .write(tmp_path / "cube.0"))
    block = korvex_tools.OpusFile(path).find("AB")
    result = korvex.getOpusData(path, ("AB", "3D", "NONE"))
    assert (block.records, block.y.shape, block.error) == (3, (3, 2), None)
    assert comparable(block.grid.y) == comparable(result.spectra)
    assert comparable(block.grid.mapX) == comparable(result.mapX)
    assert comparable(block.grid.mapY) == comparable(result.mapY)
    assert comparable(block.store_table) == comparable(np.array([[1, 3]], np.int32))


def assert_same_block(lazy, eager):
    """A block of a lazy read holds what the eager read's holds, but the deferred values."""
    assert (lazy.name, lazy.error is None, lazy.records) == (eager.name, eager.error is None, eager.records)
    assert lazy.parameters == eager.parameters and np.array_equal(lazy.x, eager.x)
    for name in ("positions", "record_times", "store_table"):
        assert comparable(getattr(lazy, name)) == comparable(getattr(eager, name))
    assert (lazy.grid is None) == (eager.grid is None)
    if lazy.grid is not None:
        assert np.array_equal(lazy.grid.mapX, eager.grid.mapX) and np.array_equal(lazy.grid.mapY, eager.grid.mapY)


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_a_lazy_read_leaves_the_3d_values_for_read_values(name):
    path = REAL_FILES[name]
    eager, lazy = korvex_tools.OpusFile(path), korvex_tools.OpusFile(path, lazy=True)
    assert len(lazy.data) == len(eager.data)
    for index, (block, whole) in enumerate(zip(lazy.data, eager.data)):
        assert_same_block(block, whole)
        # Trace maps are read whole: their depth and names come from their values.
        assert block.deferred == (block.dimension == "3D" and block.name != "TRC" and whole.y is not None)
        if not block.deferred:
            assert comparable(block.y) == comparable(whole.y)
            continue
        assert block.y is None and (block.grid is None or block.grid.y is None)
        y, cube = korvex_tools.read_values(path, index)
        assert y.dtype == np.float32 and np.array_equal(y, whole.y)
        assert (cube is None) == (whole.grid is None)
        if cube is not None:
            assert np.array_equal(cube, whole.grid.y)
        records = len(whole.y)
        for start, stop in ((0, 1), (records // 3, records // 2 + 1), (records - 1, records + 5), (records, records)):
            assert np.array_equal(korvex_tools.read_records(path, index, start, stop), whole.y[start:stop])


@pytest.mark.skipif(not MAPS, reason="the Raman maps of ../shared/samples/maps are not here")
@pytest.mark.parametrize("name", list(MAPS))
def test_a_lazy_map_reads_little_at_open(name):
    path = MAPS[name]
    eager, lazy = korvex_tools.OpusFile(path), korvex_tools.OpusFile(path, lazy=True)
    assert eager.bytes_read >= eager.size
    # The directory, parameters, info records, positions and the image: a small part of the file.
    assert lazy.bytes_read < min(1 << 20, eager.size // 4)


def test_read_values_refuses_what_is_no_block(tmp_path):
    path = tmp_path / "one.0"
    path.write_bytes(spectrum_opus().build())
    assert np.array_equal(korvex_tools.read_values(path, 0)[0], [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="no series"):
        korvex_tools.read_records(path, 0, 0, 1)
    for index, error in ((1, IndexError), (-1, IndexError), (True, TypeError), ("0", TypeError)):
        with pytest.raises(error):
            korvex_tools.read_values(path, index)
    with pytest.raises(ValueError, match="non-Opus"):
        (tmp_path / "text.0").write_bytes(b"not an OPUS file")
        korvex_tools.read_values(tmp_path / "text.0", 0)


@pytest.mark.parametrize("name", list(REAL_FILES))
def test_a_pickled_file_is_the_same_file(name):
    """As the batch reader's worker processes send it: values made before pickling or after."""
    import pickle

    read = korvex_tools.OpusFile(REAL_FILES[name])
    if read.data:
        assert read.data[0].x is not None  # one x made before pickling, the others after
    again = pickle.loads(pickle.dumps(read))
    assert repr(again) == repr(read) and again.entries == read.entries
    assert [entry.role for entry in again.directory] == [entry.role for entry in read.directory]
    for block, copy in zip(read.data, again.data):
        assert comparable(copy.x) == comparable(block.x) and comparable(copy.y) == comparable(block.y)
        assert copy.datetime == block.datetime and copy.parameters == block.parameters
