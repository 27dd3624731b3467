"""The xarray engine "korvex": every real sample and demo file opens with OpusFile's values on named
axes; names of variables and axes; group= and open_datatree; series read only when asked for, from
any thread, process or Dask worker; open_mfdataset that refuses to pad differing axes; and the
NetCDF file korvex-export writes opening as the engine's own dataset."""

import pickle
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from checks import UNDER_ADDRESS_SANITIZER
from conftest import SAMPLE_FILES
from korvex_tools import DEMO_FILES, OpusFile, batch
from korvex_tools import opus_file as opus_module
from opuswriter import OpusFile as FileWriter
from tool_files import add_spectrum, command, run, spectrum_file

xr = pytest.importorskip("xarray")

from korvex_tools.xarray_backend import (KorvexArray, KorvexBackendEntrypoint,  # noqa: E402
                                         data_array_of, variable_names)

SSC, RAM, UNNAMED = 1, 10, 22  # data type codes
SAMPLE_SIDE, REFERENCE_SIDE = 1, 2
FILES = {**{f"demo/{path.name}": path for path in DEMO_FILES}, **SAMPLE_FILES}
RAMAN_MAPS = {name: path for name, path in SAMPLE_FILES.items() if name.startswith("maps/")}
needs_raman_maps = pytest.mark.skipif(not RAMAN_MAPS, reason="no Raman maps in ../shared/samples")


def values_of(block):
    """What a block's variable holds: its grid's cube where it has one, else its y."""
    return block.grid.y if block.grid is not None else block.y


@pytest.mark.parametrize("name", FILES)
def test_every_file_opens_with_opus_files_values(name):
    path = FILES[name]
    opus = OpusFile(path)
    with xr.open_dataset(path, engine="korvex") as dataset:
        names = variable_names(opus.data)
        assert list(dataset.data_vars) == [n for n, block in zip(names, opus.data) if block.y is not None]
        assert dataset.attrs["source"] == str(path)
        for variable_name, block in zip(names, opus.data):
            variable = dataset[variable_name]
            values = values_of(block)
            assert variable.dtype == np.float32 and variable.shape == values.shape
            assert variable.values.tobytes() == values.tobytes()
            spectral = variable.dims[-1] if block.trace_names is None or block.grid is None else None
            if spectral is not None:
                np.testing.assert_array_equal(dataset[spectral].values, block.x, strict=True)
            if block.grid is not None:
                np.testing.assert_array_equal(dataset[variable.dims[0]].values, block.grid.mapY)
                np.testing.assert_array_equal(dataset[variable.dims[1]].values, block.grid.mapX)
            assert {label: variable.attrs[label] for label in block.parameters} == block.parameters
            assert variable.attrs["source"] == str(path)
            assert variable.attrs.get("datetime") == (None if block.datetime is None else block.datetime.isoformat())
        # the same dataset in memory, from the file's own OpusFile
        xr.testing.assert_identical(opus.to_xarray(), dataset)


def written(tmp_path, name, *spectra):
    """A file of the given spectra (each a dict of add_spectrum's arguments, "values" among them)."""
    opus = FileWriter()
    for spectrum in spectra:
        spectrum = dict(spectrum)
        add_spectrum(opus, spectrum.pop("values", [1.0, 2.0, 3.0]), **spectrum)
    path = tmp_path / name
    path.write_bytes(opus.build())
    return path


def test_names_of_variables_and_axes(tmp_path):
    path = written(tmp_path, "names.0",
                   {}, {"values": [4.0, 5.0, 6.0]}, {"values": [1.0, 2.0, 3.0, 4.0]},
                   {"data_type": SSC, "sample_type": SAMPLE_SIDE}, {"data_type": SSC, "sample_type": REFERENCE_SIDE},
                   {"sample_type": REFERENCE_SIDE}, {"deriv_type": 2}, {"data_type": UNNAMED, "DXU": None},
                   {"data_type": RAM, "FXV": 100.0, "LXV": 300.0}, {"DXU": "NM"}, {"DXU": "MI"}, {"DXU": "PNT"})
    dataset = xr.open_dataset(path, engine="korvex")
    assert {name: dataset[name].dims for name in dataset.data_vars} == {
        "AB": ("wavenumber",), "AB_2": ("wavenumber",),  # equal axes: one coordinate
        "AB_3": ("wavenumber_2",),  # another axis of the same unit
        "SSC": ("wavenumber",), "RSC": ("wavenumber",), "AB_reference": ("wavenumber",),
        "AB_2DER": ("wavenumber",), "data_type_22": ("x",), "RAM": ("raman_shift",),
        "AB_4": ("wavelength",), "AB_5": ("wavelength_2",), "AB_6": ("point",)}
    assert {name: dict(dataset[name].attrs) for name in dataset.coords} == {
        "wavenumber": {"units": "cm-1", "long_name": "wavenumber"},
        "wavenumber_2": {"units": "cm-1", "long_name": "wavenumber"},
        "x": {"long_name": "x"},
        "raman_shift": {"units": "cm-1", "long_name": "raman shift"},
        "wavelength": {"units": "nm", "long_name": "wavelength"},
        "wavelength_2": {"units": "um", "long_name": "wavelength"},
        "point": {"units": "1", "long_name": "point"}}
    assert dataset["AB_2"].values.tolist() == [4.0, 5.0, 6.0]
    assert dataset["wavenumber_2"].values.tolist() == [4000.0, 3000.0, 2000.0, 1000.0]
    assert dataset["AB_reference"].attrs["side"] == "reference" and "side" not in dataset["AB"].attrs
    assert dataset["AB_2DER"].attrs["derivative"] == 2


@needs_raman_maps
def test_names_in_a_raman_map_of_two_channels():
    names = list(xr.open_dataset(RAMAN_MAPS["maps/raman_map_senterra.0"], engine="korvex").data_vars)
    assert names == ["RAM", "SSC", "data_type_33_channel_2", "RSC", "data_type_33_reference_channel_2", "SIFG",
                     "data_type_34_channel_2", "SPOW", "TRC"]


def test_attributes_hold_the_sides_parameter_blocks():
    path = FILES["617262_1TP_C-1_A5.0"] if "617262_1TP_C-1_A5.0" in FILES else None
    if path is None:
        pytest.skip("sample not present")
    opus = OpusFile(path)
    dataset = xr.open_dataset(path, engine="korvex")
    for name, block in zip(variable_names(opus.data), opus.data):
        attrs = dataset[name].attrs
        for parameters in block.side_blocks:
            if parameters is block.parameter_block:
                continue
            for label, value in parameters.parameters.items():
                key = f"{parameters.kind}_{label}"
                # of two blocks of one kind, the first's value
                first = next(p.parameters[label] for p in block.side_blocks
                             if p.kind == parameters.kind and label in p.parameters and p is not block.parameter_block)
                assert attrs[key] == first, (name, key)
    # the reference side's instrument parameters are the reference blocks', not the sample's
    reference = OpusFile(path).find("RSC").side_blocks
    instrument = next(p for p in reference if p.kind == "instrument")
    assert {k: dataset["RSC"].attrs[f"instrument_{k}"] for k in instrument.parameters} == instrument.parameters


def test_demo_trace_maps_and_map_layout():
    traces = OpusFile(DEMO_FILES[2]).data[0]
    dataset = xr.open_dataset(DEMO_FILES[2], engine="korvex")
    assert dataset["TRC"].dims == ("mapY", "mapX", "trace")
    assert dataset["trace"].values.tolist() == traces.trace_names
    assert dict(dataset["mapX"].attrs) == {"units": "um", "long_name": "map x"}
    cube = xr.open_dataset(DEMO_FILES[1], engine="korvex")
    assert cube["AB"].dims == ("mapY", "mapX", "wavenumber")
    assert cube["AB"].encoding["preferred_chunks"] == {"mapY": 12, "mapX": 16, "wavenumber": 80}


@needs_raman_maps
@pytest.mark.parametrize("name", sorted(RAMAN_MAPS))
def test_a_series_without_grid_has_records_with_positions_and_times(name):
    opus = OpusFile(RAMAN_MAPS[name])
    dataset = xr.open_dataset(RAMAN_MAPS[name], engine="korvex")
    checked = 0
    for variable_name, block in zip(variable_names(opus.data), opus.data):
        if block.dimension != "3D" or block.grid is not None or block.trace_names is not None:
            continue
        variable = dataset[variable_name]
        record = variable.dims[0]
        assert record.startswith("record") and record not in dataset.indexes
        suffix = record[len("record"):]
        for k, axis in enumerate("xyz"[:block.positions.shape[1]]):
            coordinate = dataset[f"position_{axis}{suffix}"]
            assert coordinate.dims == (record,) and coordinate.attrs["units"] == "um"
            np.testing.assert_array_equal(coordinate.values, block.positions[:, k])
        if block.record_times is None:
            assert f"record_time{suffix}" not in dataset.coords
        else:
            np.testing.assert_array_equal(dataset[f"record_time{suffix}"].values, block.record_times)
        checked += 1
    assert checked


@pytest.mark.parametrize("group", ["AB", "/AB"])
def test_group_selects_one_block(tmp_path, group):
    path = written(tmp_path, "two.0", {}, {"data_type": SSC, "sample_type": SAMPLE_SIDE, "values": [7.0, 8.0]})
    dataset = xr.open_dataset(path, engine="korvex", group=group)
    assert list(dataset.data_vars) == ["AB"] and list(dataset.coords) == ["wavenumber"]
    assert dataset["AB"].values.tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match=r"no data block named 'RAM'; the file holds: AB, SSC"):
        xr.open_dataset(path, engine="korvex", group="RAM")
    dropped = xr.open_dataset(path, engine="korvex", drop_variables=["AB"])
    assert list(dataset.data_vars) == ["AB"] and list(dropped.data_vars) == ["SSC"]


def test_datatree_of_the_demo_map():
    if not hasattr(xr, "open_datatree"):
        pytest.skip("this xarray has no open_datatree")
    opus = OpusFile(DEMO_FILES[1])
    tree = xr.open_datatree(DEMO_FILES[1], engine="korvex")
    assert sorted(tree.children) == ["AB", "parameters"]
    assert sorted(tree["parameters"].children) == sorted(block.kind for block in opus.parameter_blocks)
    assert tree["AB"].dataset["AB"].values.tobytes() == opus.data[0].grid.y.tobytes()
    assert dict(tree["parameters/instrument"].attrs) == {
        "offset": next(b.offset for b in opus.parameter_blocks if b.kind == "instrument"),
        **next(b.parameters for b in opus.parameter_blocks if b.kind == "instrument")}


@needs_raman_maps
def test_datatree_of_a_raman_map_has_a_node_per_block():
    path = RAMAN_MAPS["maps/raman_map_senterra.0"]
    opus = OpusFile(path)
    tree = xr.open_datatree(path, engine="korvex")
    names = variable_names(opus.data)
    assert [name for name in tree.children if name not in ("parameters", "texts")] == names
    for name, block in zip(names, opus.data):
        assert list(tree[name].dataset.data_vars) == [name]
        assert tree[name].dataset[name].values.tobytes() == values_of(block).tobytes()
    assert len(tree["parameters"].children) == len(opus.parameter_blocks)
    assert [node.attrs["text"] for node in tree["texts"].children.values()] == [t.text for t in opus.text_blocks]


def test_series_are_read_only_when_asked_for(monkeypatch):
    calls = []
    read_values = opus_module.read_values

    def counted(path, index):
        calls.append((path, index))
        return read_values(path, index)

    monkeypatch.setattr(opus_module, "read_values", counted)
    dataset = xr.open_dataset(DEMO_FILES[1], engine="korvex")
    assert not isinstance(dataset["AB"].variable._data, np.ndarray)
    assert calls == []
    cube = OpusFile(DEMO_FILES[1]).data[0].grid.y
    assert dataset["AB"][2, 3].values.tobytes() == cube[2, 3].tobytes()
    assert calls == [(str(DEMO_FILES[1]), 0)]
    assert dataset["AB"].isel(wavenumber=slice(5, 9)).values.tobytes() == cube[:, :, 5:9].tobytes()
    assert len(calls) == 2


@pytest.mark.parametrize("name", ["demo/demo_map.0", "demo/demo_traces.0", *RAMAN_MAPS])
def test_a_lazy_opus_file_is_laid_out_as_a_read_one(name, monkeypatch):
    path = FILES[name]
    expected = OpusFile(path).to_xarray()
    lazy = OpusFile(path, lazy=True)
    calls = []
    for reader in ("read_values", "read_records"):
        read = getattr(opus_module, reader)
        monkeypatch.setattr(opus_module, reader, lambda *args, read=read: calls.append(args) or read(*args))
    dataset = lazy.to_xarray()
    assert calls == []
    xr.testing.assert_identical(dataset, expected)
    assert len(calls) == sum(block.deferred for block in lazy.data)
    deferred = next((block for block in lazy.data if block.deferred), None)
    if deferred is not None:
        name = variable_names(lazy.data)[lazy.data.index(deferred)]
        xr.testing.assert_identical(data_array_of(deferred), dataset[name])


@needs_raman_maps
@pytest.mark.parametrize("name", list(RAMAN_MAPS))
def test_a_raman_map_reads_little_at_open_and_its_records_as_asked(name, monkeypatch):
    """Bytes counted as the core reads them: under a megabyte to open; every value on .values; a
    few records of a series read alone."""
    import korvex_tools._whole as whole

    path = FILES[name]
    taken = []
    read = whole.read
    monkeypatch.setattr(whole, "read", lambda *args, read=read: (result := read(*args), taken.append(result[-1]))[0])
    dataset = xr.open_dataset(path, engine="korvex")
    assert len(taken) == 1 and taken[0] < 1 << 20
    opened = taken.pop()
    series = [name for name, variable in dataset.data_vars.items() if "record" in variable.dims]
    assert series
    calls = []
    read_records = opus_module.read_records
    monkeypatch.setattr(opus_module, "read_records", lambda *args: calls.append(args[2:]) or read_records(*args))
    first = dataset[series[0]]
    three = first.isel(record=slice(4, 10, 2)).values
    assert calls == [(4, 9)] and three.shape == (3, first.shape[1])
    eager = OpusFile(path)
    index = variable_names(eager.data).index(series[0])
    assert three.tobytes() == eager.data[index].y[4:10:2].tobytes()
    taken.clear()
    loaded = dataset.load()
    left = [block for block, lazy in zip(eager.data, OpusFile(path, lazy=True).data) if lazy.deferred]
    assert opened < sum(block.y.nbytes for block in left) <= sum(taken)
    for block, name in zip(eager.data, variable_names(eager.data)):
        assert loaded[name].values.tobytes() == values_of(block).tobytes()


def test_the_lazy_array_pickles_and_reads_anywhere():
    shape = OpusFile(DEMO_FILES[1]).data[0].grid.y.shape
    array = KorvexArray(str(DEMO_FILES[1]), 0, shape, cube=True)
    copy = pickle.loads(pickle.dumps(array))
    assert (copy.path, copy.index, copy.shape, copy.dtype) == (array.path, 0, shape, np.float32)
    dataset = xr.open_dataset(DEMO_FILES[1], engine="korvex")
    unpickled = pickle.loads(pickle.dumps(dataset))
    xr.testing.assert_identical(unpickled, dataset)


def test_threads_read_one_lazy_dataset_side_by_side():
    dataset = xr.open_dataset(DEMO_FILES[1], engine="korvex", cache=False)
    cube = OpusFile(DEMO_FILES[1]).data[0].grid.y
    with ThreadPoolExecutor(max_workers=4) as pool:
        rows = list(pool.map(lambda row: dataset["AB"][row].values, range(cube.shape[0])))
    assert np.stack(rows).tobytes() == cube.tobytes()


def test_a_lazy_array_whose_file_changed_says_so(tmp_path):
    path = tmp_path / "map.0"
    shutil.copyfile(DEMO_FILES[1], path)
    dataset = xr.open_dataset(path, engine="korvex")
    shutil.copyfile(DEMO_FILES[2], path)  # a trace map in its place: other values, another shape
    with pytest.raises(ValueError, match=r"holds values of shape \(12, 16, 4\), not \(12, 16, 80\)"):
        dataset["AB"].values


def test_guess_can_open(tmp_path):
    backend = KorvexBackendEntrypoint()
    (tmp_path / "notes.txt").write_text("not a spectrum")
    assert backend.guess_can_open(DEMO_FILES[0]) and backend.guess_can_open(str(DEMO_FILES[0]))
    assert not backend.guess_can_open(tmp_path / "notes.txt")
    assert not backend.guess_can_open(tmp_path / "missing.0")
    assert "korvex" in xr.backends.list_engines()
    # without engine=, xarray finds the engine by the file's first bytes
    xr.testing.assert_identical(xr.open_dataset(DEMO_FILES[0]), xr.open_dataset(DEMO_FILES[0], engine="korvex"))


def test_importing_korvex_tools_does_not_import_xarray():
    script = ("import sys, korvex_tools, korvex_tools.opus_file, korvex_tools.export;"
              " print('xarray' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.stdout.strip() == "False", done.stderr


def test_data_block_to_xarray_is_its_variable():
    opus = OpusFile(DEMO_FILES[1])
    array = opus.data[0].to_xarray()
    xr.testing.assert_identical(array, xr.open_dataset(DEMO_FILES[1], engine="korvex")["AB"])


@pytest.fixture
def spectra_folder(tmp_path):
    """Three copies of the demo spectrum."""
    folder = tmp_path / "spectra"
    folder.mkdir()
    for k in range(3):
        shutil.copyfile(DEMO_FILES[0], folder / f"spectrum_{k}.0")
    return folder


def test_open_mfdataset_of_single_spectra(spectra_folder):
    pytest.importorskip("dask")
    combined = xr.open_mfdataset(str(spectra_folder / "*.0"), engine="korvex", combine="nested", concat_dim="file",
                                 combine_attrs="drop_conflicts")
    y = OpusFile(DEMO_FILES[0]).data[0].y
    assert combined["AB"].dims == ("file", "wavenumber") and combined["AB"].chunks is not None
    assert combined["AB"].values.tobytes() == np.stack([y] * 3).tobytes()
    assert "source" not in combined.attrs  # each file's own: dropped, not one of them kept for all
    assert combined.attrs["datetime"] == OpusFile(DEMO_FILES[0]).datetime.isoformat()


def test_open_mfdataset_refuses_to_pad_differing_axes(tmp_path):
    pytest.importorskip("dask")
    folder = tmp_path / "differing"
    folder.mkdir()
    (folder / "a.0").write_bytes(spectrum_file([1.0, 2.0, 3.0]))
    (folder / "b.0").write_bytes(spectrum_file([4.0, 5.0, 6.0], FXV=3900.0))
    pattern = str(folder / "*.0")
    # xarray's default join (outer; exact in later releases): an error either way, never NaN padding
    with pytest.raises(ValueError, match="the axis 'wavenumber' differs between the datasets|cannot be aligned"):
        xr.open_mfdataset(pattern, engine="korvex", combine="nested", concat_dim="file")
    with pytest.raises(ValueError, match="the axis 'wavenumber' differs between the datasets"):
        xr.open_mfdataset(pattern, engine="korvex", combine="nested", concat_dim="file", join="outer")
    with pytest.raises(ValueError, match="differs|cannot align|indexes along dimension"):
        xr.open_mfdataset(pattern, engine="korvex", combine="nested", concat_dim="file", join="inner")
    with pytest.raises(ValueError):
        xr.open_mfdataset(pattern, engine="korvex", combine="nested", concat_dim="file", join="exact")
    taken = xr.open_mfdataset(pattern, engine="korvex", combine="nested", concat_dim="file", join="override")
    assert taken["AB"].values.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert taken["wavenumber"].values.tolist() == [4000.0, 2500.0, 1000.0]


@pytest.fixture(scope="module")
def cluster_client():
    """One local cluster of two worker processes for the module's tests, as korvex-batch starts
    them; none under the sanitizers (whose runtimes each worker would load), nor under Windows'
    interpreter, nor without dask.distributed."""
    if UNDER_ADDRESS_SANITIZER:
        pytest.skip("no cluster under the sanitizers")
    if sys.platform == "win32":
        pytest.skip("no cluster under Windows' interpreter")
    distributed = pytest.importorskip("distributed")
    with batch.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        yield client


def test_a_cluster_reads_a_map_and_spectra_as_they_are_read_here(cluster_client, spectra_folder):
    maps = [DEMO_FILES[1], *RAMAN_MAPS.values()]
    for path in maps:
        local = xr.open_dataset(path, engine="korvex").load()
        remote = xr.open_dataset(path, engine="korvex", chunks={})
        assert all(remote[name].chunks is not None for name in remote.data_vars if remote[name].ndim > 1)
        # on the cluster's workers: the lazy arrays travel there pickled, and read there
        computed = cluster_client.compute(remote).result()
        xr.testing.assert_identical(computed, local)
    combined = xr.open_mfdataset(str(spectra_folder / "*.0"), engine="korvex", combine="nested", concat_dim="file",
                                 parallel=True)
    y = OpusFile(DEMO_FILES[0]).data[0].y
    assert cluster_client.compute(combined["AB"]).result().values.tobytes() == np.stack([y] * 3).tobytes()


@pytest.mark.parametrize("name", FILES)
def test_netcdf_export_opens_as_the_engines_dataset(name, tmp_path):
    pytest.importorskip("h5netcdf")
    path = FILES[name]
    done = run([*command("korvex-export"), str(path), "--to", "netcdf", "--out", str(tmp_path)],
               capture_output=True, text=True)
    assert done.returncode == 0, done.stdout
    engine = xr.open_dataset(path, engine="korvex")
    engine.attrs["source"] = str(path.resolve())
    for variable in engine.data_vars.values():
        variable.attrs["source"] = str(path.resolve())
    with xr.open_dataset(tmp_path / f"{path.name}.nc") as written_file:
        assert written_file.attrs.pop("created_by") == "korvex-export"
        # the axes are indexes in both; the engine's own kind of index is the engine's alone
        indexes = list(engine.indexes)
        assert sorted(written_file.indexes) == sorted(indexes)
        xr.testing.assert_identical(written_file.drop_indexes(indexes), engine.drop_indexes(indexes))
