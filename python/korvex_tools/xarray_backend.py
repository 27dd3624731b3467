"""The xarray engine "korvex": xarray.open_dataset(path, engine="korvex") gives every data block of
an OPUS file as a variable, with its spectral axis, its map axes or its records as coordinates and
its parameters as attributes; open_datatree gives the whole file as a tree. Everything comes from
OpusFile: this module only lays its blocks out for xarray. Series are read when their values are
asked for, through read_values, by path and place, so that they pickle and read on any worker.

xarray loads this module through the entry point; korvex_tools itself never imports it."""

from __future__ import annotations

import os
import re
from collections.abc import Iterable
from typing import Any

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing
from xarray.core.indexes import PandasIndex

from . import is_opus_file, opus_file
from .export import X_AXES
from .opus_file import DataBlock, OpusFile

__all__ = ["KorvexArray", "KorvexBackendEntrypoint", "StrictIndex", "data_array_of", "dataset_of", "datatree_of",
           "variable_names"]

NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")  # what a NetCDF attribute name may be, kept simple
DERIVATIVES = {1: "1DER", 2: "2DER", 3: "3DER"}
# The types whose names already say they are the reference side's.
REFERENCE_NAMES = {"RSC", "RIFG", "RPH", "RPOW"}
MICROMETRES = {"units": "um"}
RECORDS_CHUNK_BYTES = 8 << 20


class StrictIndex(PandasIndex):
    """The index of an engine's axis: two datasets whose axes differ do not align by padding with
    NaN (xarray's outer join, open_mfdataset's default) nor by cutting (inner): that raises, and
    join="override" (take the first file's axis) or join="exact" say what is meant."""

    def join(self, other: StrictIndex, how: str = "inner") -> StrictIndex:
        if how in ("outer", "inner") and not self.equals(other):
            raise ValueError(
                f"korvex: the axis {self.dim!r} differs between the datasets ({len(self.index)} values from "
                f"{self.index[0] if len(self.index) else None} and {len(other.index)} from "
                f"{other.index[0] if len(other.index) else None}); korvex does not pad spectra with NaN: pass "
                "join='override' to take the first dataset's axis, or interpolate them onto one axis first")
        return super().join(other, how)


class KorvexArray(BackendArray):
    """The values of one series block, read when asked for: the cube of its grid (`cube`), read
    whole, or its records, of which only those asked for are read. It holds the path, the block's
    place in OpusFile(path).data, its shape and dtype, and no open file, so it pickles and reads
    from any thread or process."""

    def __init__(self, path: str, index: int, shape: tuple[int, ...], cube: bool, dtype: Any = np.float32) -> None:
        self.path, self.index, self.cube = path, index, cube
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key: tuple) -> np.ndarray:
        if self.cube:
            cube = self._checked(opus_file.read_values(self.path, self.index)[1], self.shape)
            return np.asarray(cube[key])
        # Records: those from the first to the last asked for.
        records = np.arange(self.shape[0])[key[0]]
        if records.size == 0:
            return np.empty(self.shape, self.dtype)[key]
        first, end = int(records.min()), int(records.max()) + 1
        values = self._checked(opus_file.read_records(self.path, self.index, first, end),
                               (end - first, *self.shape[1:]))
        return np.asarray(values[(records - first, *key[1:])])

    def _checked(self, values: np.ndarray | None, shape: tuple[int, ...]) -> np.ndarray:
        """`values`, where they have the shape the block had when it was opened."""
        if values is None or values.shape != shape:
            raise ValueError(f"{self.path}: data block {self.index} holds values of shape "
                             f"{None if values is None else values.shape}, not {shape}")
        return values

    def __repr__(self) -> str:
        return f"KorvexArray({self.path!r}, {self.index}, shape={self.shape}, cube={self.cube})"


def variable_names(blocks: Iterable[DataBlock]) -> list[str]:
    """The name of each data block's variable, in order: its type's name (data_type_N where it has
    none), then _reference for the reference side (unless the name says so: RSC, RIFG ...), the
    derivative (_1DER ...), the channel (_channel_2), and _2, _3 ... for the second and later
    blocks that would have the same name."""
    names: list[str] = []
    for block in blocks:
        base = block.name if block.name is not None else f"data_type_{block.data_type}"
        if block.side == "reference" and base not in REFERENCE_NAMES:
            base += "_reference"
        if block.derivative in DERIVATIVES:
            base += f"_{DERIVATIVES[block.derivative]}"
        if block.channel not in (None, 1):
            base += f"_channel_{block.channel}"
        name, count = base, 1
        while name in names:
            count += 1
            name = f"{base}_{count}"
        names.append(name)
    return names


def axis_of(block: DataBlock) -> tuple[str, dict[str, str]]:
    """The name and attributes of a block's spectral axis, as korvex-export names it from DXU:
    wavenumber (cm-1), raman_shift for Raman spectra, wavelength (um or nm), point, time; x where
    the unit is unknown."""
    unit = block.unit
    name, units = X_AXES.get(str(unit), ("x", str(unit or "")))
    if block.name == "RAM" and unit == "WN":
        name = "raman_shift"
    return name, ({"units": units, "long_name": name.replace("_", " ")} if units else {"long_name": "x"})


def _attribute(value: Any) -> Any:
    return value if isinstance(value, (int, float, str)) and not isinstance(value, bool) else str(value)


def attributes_of(block: DataBlock, source: str) -> dict[str, Any]:
    """A block's attributes: what it is, its time (ISO 8601), the source file, its own parameters
    by label, and the parameters of its side's parameter blocks as KIND_LABEL (instrument_RES ...;
    of two blocks of one kind, the first's value)."""
    attrs: dict[str, Any] = {"source": source, "data_type": block.name if block.name is not None else block.data_type,
                             "dimension": block.dimension, "derivative": block.derivative}
    if block.side is not None:
        attrs["side"] = block.side
    if block.channel not in (None, 1):
        attrs["channel"] = block.channel
    if block.datetime is not None:
        attrs["datetime"] = block.datetime.isoformat()
    if block.error is not None:  # such as a spectrum cut short by the end of its file
        attrs["error"] = f"{type(block.error).__name__}: {block.error}"
    attrs.update((label, _attribute(value)) for label, value in block.parameters.items() if NAME.match(label))
    for parameters in block.side_blocks:
        if parameters is block.parameter_block:
            continue
        kind = parameters.kind if isinstance(parameters.kind, str) else f"param_type_{parameters.kind}"
        for label, value in parameters.parameters.items():
            if NAME.match(label):
                attrs.setdefault(f"{kind}_{label}", _attribute(value))
    return attrs


class _Layout:
    """The coordinates of one dataset: an axis equal to one already made (values and units) is
    shared, one that differs gets name_2, name_3 ...; so do the record dimensions of series, with
    their positions and times."""

    def __init__(self) -> None:
        self.indexed: dict[str, xr.Variable] = {}
        self.records: dict[str, tuple[int, dict[str, xr.Variable]]] = {}

    def axis(self, base: str, values: np.ndarray, attrs: dict[str, str]) -> str:
        name, count = base, 1
        while name in self.indexed:
            known = self.indexed[name]
            if known.attrs == attrs and known.dtype == values.dtype and np.array_equal(known.values, values):
                return name
            count += 1
            name = f"{base}_{count}"
        self.indexed[name] = xr.Variable((name,), values, attrs)
        return name

    def record_dim(self, size: int, columns: list[tuple[str, np.ndarray, dict[str, str]]]) -> str:
        """The dimension of a series' records, with its coordinates (base name, values, attrs):
        record, or record_2 ... (its coordinates position_x_2 ...) where one of that name has
        another size or other coordinates."""
        name, count = "record", 1
        while name in self.records:
            known_size, known = self.records[name]
            suffix = name[len("record"):]
            if known_size == size and set(known) == {base + suffix for base, _, _ in columns} and all(
                    np.array_equal(known[base + suffix].values, values, equal_nan=True) for base, values, _ in columns):
                return name
            count += 1
            name = f"record_{count}"
        suffix = name[len("record"):]
        self.records[name] = (size, {base + suffix: xr.Variable((name,), values, attrs)
                                     for base, values, attrs in columns})
        return name

    def coordinates(self) -> xr.Coordinates:
        indexes = {name: StrictIndex.from_variables({name: variable}, options={})
                   for name, variable in self.indexed.items()}
        others = {name: variable for _, columns in self.records.values() for name, variable in columns.items()}
        return xr.Coordinates({**self.indexed, **others}, indexes=indexes)


def _block_variable(block: DataBlock, index: int, source: str, layout: _Layout, lazy: bool) -> xr.Variable | None:
    """The variable of one block, its coordinates added to `layout`; None for a block without
    values. A series' shape is taken from what is known before its values are read (its records,
    x and grid axes), so that a series that a lazy OpusFile has not read is laid out the same."""
    deferred = getattr(block, "deferred", False)
    x = block.x
    if x is None or (block.y is None and not deferred):
        return None
    attrs = attributes_of(block, source)
    x_name, x_attrs = axis_of(block)
    if block.dimension != "3D" or block.records is None:
        y = block.y
        if y is None:
            return None
        return xr.Variable((layout.axis(x_name, x[:len(y)], x_attrs),), y, attrs)
    records: int = block.records
    grid = block.grid
    traces = None if block.trace_names is None else _trace_names(block.trace_names, records)
    # a grid's cube is rows x columns x (points, or traces); a series without one records x points
    if grid is not None:
        rows = layout.axis("mapY", np.asarray(grid.mapY, dtype=np.float64), {**MICROMETRES, "long_name": "map y"})
        columns = layout.axis("mapX", np.asarray(grid.mapX, dtype=np.float64), {**MICROMETRES, "long_name": "map x"})
        third = (layout.axis("trace", traces, {"long_name": "trace name"}) if traces is not None
                 else layout.axis(x_name, x, x_attrs))
        dims: tuple[str, ...] = (rows, columns, third)
        shape: tuple[int, ...] = (len(grid.mapY), len(grid.mapX), records if traces is not None else len(x))
    else:
        first = (layout.axis("trace", traces, {"long_name": "trace name"}) if traces is not None
                 else layout.record_dim(records, _record_columns(block)))
        dims = (first, layout.axis(x_name, x, x_attrs))
        shape = (records, len(x))
    data: Any = grid.y if grid is not None else block.y
    if lazy or deferred or data is None:
        data = indexing.LazilyIndexedArray(KorvexArray(source, index, shape, grid is not None))
    variable = xr.Variable(dims, data, attrs)
    # A grid's cube is read whole; a series by records, of about RECORDS_CHUNK_BYTES at a time.
    chunks = shape if grid is not None else (max(1, RECORDS_CHUNK_BYTES // (4 * max(1, shape[1]))), shape[1])
    variable.encoding["preferred_chunks"] = dict(zip(dims, chunks))
    return variable


def _trace_names(names: list[str], records: int) -> np.ndarray:
    """The names of trace maps, as the values of their coordinate: "trace 0" ... where the file
    does not name each."""
    if len(names) != records:
        names = [f"trace {k}" for k in range(records)]
    return np.array(names, dtype=object)


def _record_columns(block: DataBlock) -> list[tuple[str, np.ndarray, dict[str, str]]]:
    """A series' stage positions (position_x, position_y, position_z, µm) and record times
    (record_time, s), where it has them, as coordinates along its records."""
    columns: list[tuple[str, np.ndarray, dict[str, str]]] = []
    if block.positions is not None and len(block.positions) == block.records:
        for axis, values in zip("xyz", np.asarray(block.positions, dtype=np.float64).T):
            columns.append((f"position_{axis}", values, {**MICROMETRES, "long_name": f"stage position {axis}"}))
    if block.record_times is not None and len(block.record_times) == block.records:
        columns.append(("record_time", np.asarray(block.record_times, dtype=np.float64),
                        {"units": "s", "long_name": "time from the first record's start"}))
    return columns


def _dataset(opus: OpusFile, lazy: bool, only: str | None = None) -> xr.Dataset:
    source = opus.path
    names = variable_names(opus.data)
    if only is not None and only.strip("/") not in names:
        raise ValueError(f"{source}: no data block named {only!r}; the file holds: {', '.join(names) or 'none'}")
    layout = _Layout()
    variables: dict[str, xr.Variable] = {}
    unread: list[str] = []
    for index, (name, block) in enumerate(zip(names, opus.data)):
        if only is not None and name != only.strip("/"):
            continue
        variable = _block_variable(block, index, source, layout, lazy)
        if variable is None:
            unread.append(f"{name}: {type(block.error).__name__}: {block.error}" if block.error is not None
                          else f"{name}: no values")
        else:
            variables[name] = variable
    attrs: dict[str, Any] = {"source": source}
    if opus.datetime is not None:
        attrs["datetime"] = opus.datetime.isoformat()
    if unread:
        attrs["unread_blocks"] = "\n".join(unread)
    return xr.Dataset(variables, coords=layout.coordinates(), attrs=attrs)


def dataset_of(opus: OpusFile) -> xr.Dataset:
    """Every data block of `opus` as a variable of one Dataset, with the values it holds (series a
    lazy OpusFile has not read are read when asked for)."""
    return _dataset(opus, lazy=False)


def data_array_of(block: DataBlock) -> xr.DataArray:
    """One data block as a DataArray with its coordinates, named by its type as its variable is
    (without the _2 ... of a repeat, which only its file knows)."""
    if block._source is None:  # a block made by hand, not read from a file
        if getattr(block, "deferred", False):
            raise ValueError(f"{block!r}: its values are not read, and it knows no file to read them from")
        path, index = "", -1
    else:
        path, index = block._source
    layout = _Layout()
    variable = _block_variable(block, index, path, layout, lazy=False)
    if variable is None:
        raise block.error if block.error is not None else ValueError(f"{block!r} holds no values")
    (name,) = variable_names([block])
    return xr.DataArray(variable, coords=layout.coordinates(), name=name)


def _parameter_nodes(opus: OpusFile) -> dict[str, xr.Dataset]:
    nodes: dict[str, xr.Dataset] = {}
    for block in opus.parameter_blocks:
        kind = block.kind if isinstance(block.kind, str) else f"param_type_{block.kind}"
        base = kind if block.side is None else f"{kind}_{block.side}"
        name, count = base, 1
        while name in nodes:
            count += 1
            name = f"{base}_{count}"
        attrs = {label: _attribute(value) for label, value in block.parameters.items() if NAME.match(label)}
        nodes[name] = xr.Dataset(attrs={"offset": block.offset, **attrs})
    return nodes


def datatree_of(opus: OpusFile, lazy: bool = False) -> xr.DataTree:
    """The whole file as a tree: a node for each data block (named as its variable), and the nodes
    /parameters/KIND[_SIDE][_N] and /texts/KIND_N, with the values as attributes."""
    return xr.DataTree.from_dict(_groups(opus, lazy))


def _groups(opus: OpusFile, lazy: bool) -> dict[str, xr.Dataset]:
    whole = _dataset(opus, lazy)
    groups: dict[str, xr.Dataset] = {"/": xr.Dataset(attrs=whole.attrs)}
    for name in whole.data_vars:
        groups[f"/{name}"] = whole[[name]]
        groups[f"/{name}"].attrs = {}
    for name, node in _parameter_nodes(opus).items():
        groups[f"/parameters/{name}"] = node
    for count, text in enumerate(opus.text_blocks, 1):
        groups[f"/texts/{text.kind}_{count}"] = xr.Dataset(attrs={"text": text.text, "offset": text.offset})
    return groups


def _path_of(filename_or_obj: Any) -> str:
    if isinstance(filename_or_obj, (str, bytes, os.PathLike)):
        return os.fsdecode(os.fspath(filename_or_obj))
    raise TypeError(f"the korvex engine reads OPUS files by path, not {type(filename_or_obj).__name__}")


class KorvexBackendEntrypoint(BackendEntrypoint):
    """xarray's engine "korvex" for OPUS files."""

    description = "Open OPUS spectroscopy files (spectra, maps, series) with korvex"
    url = "https://pypi.org/project/korvex-opus/"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "group")
    supports_groups = True

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """Whether it is a path to a file that begins with the OPUS magic number (korvex.isOpusFile)."""
        try:
            return is_opus_file(_path_of(filename_or_obj))
        except (TypeError, ValueError):
            return False

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                     group: str | None = None) -> xr.Dataset:
        opus = OpusFile(_path_of(filename_or_obj), lazy=True)
        dataset = _dataset(opus, lazy=True, only=group)
        if drop_variables is not None:
            dataset = dataset.drop_vars(list(drop_variables), errors="ignore")
        return dataset

    def open_groups_as_dict(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                            **kwargs: Any) -> dict[str, xr.Dataset]:
        groups = _groups(OpusFile(_path_of(filename_or_obj), lazy=True), lazy=True)
        if drop_variables is not None:
            groups = {path: node.drop_vars(list(drop_variables), errors="ignore") for path, node in groups.items()}
        return groups

    def open_datatree(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                      **kwargs: Any) -> xr.DataTree:
        return xr.DataTree.from_dict(self.open_groups_as_dict(filename_or_obj, drop_variables=drop_variables))
