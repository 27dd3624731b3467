"""OpusFile: every block of an OPUS file, read at once and kept: each data block with its own
parameters and x and y, every parameter block of either side, the texts, the microscope image and
whatever else the directory lists. A block that cannot be read keeps its place with `error` set,
and the others are read.

The reading is korvex_tools._whole's (the same core as the module korvex); this module only
shapes its results."""

from __future__ import annotations

import datetime as _datetime
import os
from collections import namedtuple
from typing import Any

import numpy as np

from . import _whole

__all__ = ["Block", "DataBlock", "Entry", "MapGrid", "MicroscopeImage", "OpusFile", "ParameterBlock", "TextBlock",
           "read_records", "read_values"]

Entry = namedtuple("Entry", ["code", "offset", "size_in_words", "role", "fields", "block"])
Entry.__doc__ = """A directory entry: its `code`, `offset`, `size_in_words`, `role` ("data", "parameters",
"text", "image", "annotations", "report", "other", "directory" for the directory's own entry,
"empty" for code 0), its type `fields` (complexType, sampleType, paramType, dataType, derivType,
extendType) and the `block` it became (a DataBlock, ParameterBlock, TextBlock, MicroscopeImage
or Block; None for the directory's own entry and empty ones)."""

MapGrid = namedtuple("MapGrid", ["y", "mapX", "mapY"])
MapGrid.__doc__ = """A map block's cube NPY x NPX x NPT (float32) and its axes, as korvex.getOpusData gives
y, mapX and mapY for that block."""

_UNSET: Any = object()
_new_tuple = tuple.__new__
_ZONES: dict[int, _datetime.timezone] = {}


def _slots_state(obj: Any) -> dict[str, Any]:
    """The set slots of `obj` for pickling: values not yet made are left out, and made again
    where it is unpickled."""
    return {name: value for name in type(obj).__slots__ if (value := getattr(obj, name)) is not _UNSET}


def _set_slots(obj: Any, state: dict[str, Any]) -> None:
    for name in type(obj).__slots__:
        setattr(obj, name, state.get(name, _UNSET))


def _error_text(error: BaseException | None) -> str:
    return "" if error is None else f", error {type(error).__name__}: {error}"


def _side_text(side: str | None) -> str:
    return "" if side is None else f" {side}"


class ParameterBlock(namedtuple("ParameterBlock", ["code", "offset", "param_type", "kind", "side", "parameters",
                                                   "error"])):
    """A parameter block: `kind` ("data", "instrument", "acquisition", "FT", "optics", "sample",
    "lab", ..., or the paramType as an int where it has no name), `side` ("sample", "reference" or
    None), `parameters` (label -> int, float or str), `error` (None, or why its records stopped)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return (f"<ParameterBlock {self.kind}{_side_text(self.side)} at {self.offset}: "
                f"{len(self.parameters)} parameters{_error_text(self.error)}>")


class TextBlock(namedtuple("TextBlock", ["code", "offset", "kind", "text", "error"])):
    """A text block: `kind` "history" or "text", and its `text`."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"<TextBlock {self.kind} at {self.offset}: {len(self.text)} characters{_error_text(self.error)}>"


class MicroscopeImage(namedtuple("MicroscopeImage", ["code", "offset", "jpeg", "x", "y", "pixel_size", "width",
                                                     "height", "error"])):
    """The microscope image: `jpeg` (the JPEG file's bytes), `x`, `y` (its top-left corner, µm, in
    the frame of the map positions), `pixel_size` (µm per pixel), `width`, `height` (pixels)."""

    __slots__ = ()

    @property
    def extent(self) -> tuple[float, float, float, float]:
        """(left, right, bottom, top) in µm, for matplotlib's imshow(..., extent=image.extent)."""
        return (self.x, self.x + self.width * self.pixel_size, self.y + self.height * self.pixel_size, self.y)

    def __repr__(self) -> str:
        return (f"<MicroscopeImage {self.width} x {self.height} pixels of {self.pixel_size} µm at ({self.x}, {self.y}) µm,"
                f" {len(self.jpeg)} bytes of JPEG{_error_text(self.error)}>")


class Block(namedtuple("Block", ["code", "offset", "what", "error"])):
    """A directory entry that is no data, parameter, text or image block: `what` it is
    ("annotations", "report", or its type fields where the type is unknown)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"<Block {self.what} at {self.offset}{_error_text(self.error)}>"


def _what(role: str, fields: tuple[int, ...]) -> str:
    if role != "other":
        return role
    names = ("complexType", "sampleType", "paramType", "dataType", "derivType", "extendType")
    return " ".join(f"{name} {value}" for name, value in zip(names, fields))


def _time_of(time: tuple | None) -> _datetime.datetime | None:
    if time is None:
        return None
    year, month, day, hour, minute, second, microsecond, zone = time
    try:
        if zone is None:
            return _datetime.datetime(year, month, day, hour, minute, second, microsecond)
        tzinfo = _ZONES.get(zone)
        if tzinfo is None:
            tzinfo = _ZONES.setdefault(zone, _datetime.timezone(_datetime.timedelta(minutes=zone)))
        return _datetime.datetime(year, month, day, hour, minute, second, microsecond, tzinfo)
    except (ValueError, OverflowError):
        return None


class DataBlock:
    """One data block: what it is (`name`, `side`, `derivative`, `dimension`, `data_type`,
    `channel`, `extend_type`, `unit`), its own `parameters` and `parameter_block`, the parameter
    blocks of its side (`side_blocks`), `x` and `y`, `datetime`, and `error`. 3D blocks also have
    `records`, `store_table`, `info`, `positions`, `record_times`, `trace_names` and `grid`. A 3D
    block of a lazy OpusFile is `deferred`: its y and grid cube are None until read_values reads
    them."""

    __slots__ = ("code", "offset", "name", "side", "derivative", "dimension", "data_type", "channel", "extend_type",
                 "unit", "parameters", "parameter_block", "side_blocks", "y", "error", "records", "store_table", "info",
                 "positions", "record_times", "trace_names", "grid", "deferred", "_time", "_x_plan", "_x", "_datetime",
                 "_source")

    def __init__(self, raw: tuple, parameter_blocks: list[ParameterBlock]) -> None:
        (self.code, self.offset, self.name, self.side, self.derivative, self.dimension, self.data_type, self.channel,
         self.extend_type, own, sides, self.y, self._time, self.error, series, self._x_plan, self.deferred) = raw
        self.parameter_block = own = None if own is None else parameter_blocks[own]
        self.parameters = {} if own is None else own.parameters
        self.unit = self.parameters.get("DXU")
        self.side_blocks = [parameter_blocks[index] for index in sides]
        self._x = self._datetime = _UNSET
        self._source: tuple[str, int] | None = None
        if series is None:
            self.records = self.store_table = self.info = self.positions = None
            self.record_times = self.trace_names = self.grid = None
            return
        (self.records, self.store_table, self.info, self.positions, self.record_times, self.trace_names, grid,
         positions_error, grid_error) = series
        self.grid = None if grid is None else MapGrid(*grid)
        if self.error is None:
            self.error = positions_error if positions_error is not None else grid_error

    __getstate__ = _slots_state
    __setstate__ = _set_slots

    @property
    def x(self) -> np.ndarray | None:
        """numpy.linspace(FXV, LXV, NPT) of its own parameters; None where the block could not be
        read (but a block that holds values has it, whatever its error)."""
        x = self._x
        if x is _UNSET:
            x = None
            if (self.error is None or self.y is not None or self.deferred) and self._x_plan is not None:
                try:
                    x = _whole.axis(self._x_plan)
                except Exception as error:  # what NumPy says of these values is the block's error
                    if self.error is None:
                        self.error = error
            self._x = x
        return x

    @property
    def datetime(self) -> _datetime.datetime | None:
        """Its DAT and TIM: aware where the file gives a zone, naive where it gives none, None where
        they are absent or no date."""
        value = self._datetime
        if value is _UNSET:
            value = self._datetime = _time_of(self._time)
        return value

    def to_xarray(self) -> Any:
        """The block as an xarray.DataArray, laid out as the engine "korvex" lays it out (needs
        xarray)."""
        from .xarray_backend import data_array_of

        return data_array_of(self)

    def __repr__(self) -> str:
        what = self.name if self.name is not None else f"dataType {self.data_type} channel {self.channel}"
        shape = "no values" if self.y is None else "x".join(str(n) for n in self.y.shape)
        unit = "" if self.unit is None else f" {self.unit}"
        return (f"<DataBlock {what}{_side_text(self.side)} {self.dimension} {shape}{unit} at {self.offset}"
                f"{_error_text(self.error)}>")


class OpusFile:
    """Every block of the OPUS file at `path` (str, bytes or os.PathLike), read at once: the file is
    opened once, read and closed. A file that is not an OPUS file raises what
    korvex.listContents raises for it. With `lazy`, the values of 3D blocks (but trace maps) are
    left in the file: such a block is `deferred`, and read_values(path, index) reads them.
    `bytes_read` is what the read took from the file."""

    __slots__ = ("path", "size", "data", "parameter_blocks", "text_blocks", "images", "other_blocks", "bytes_read",
                 "_raw_entries", "_entries", "_directory")

    def __init__(self, path: str | bytes | os.PathLike, lazy: bool = False) -> None:
        (size, entries, parameter_blocks, data, texts, images, others,
         self.bytes_read) = _whole.read(path, -1 if lazy else None)
        self.path = os.fsdecode(os.fspath(path))
        self.size = size
        self._raw_entries = entries
        self._entries = self._directory = _UNSET
        # tuple.__new__ takes the binding's tuples as they are, in a tenth of the time of _make.
        self.parameter_blocks = blocks = [_new_tuple(ParameterBlock, block) for block in parameter_blocks]
        self.data = [DataBlock(block, blocks) for block in data]
        for index, block in enumerate(self.data):
            block._source = (self.path, index)
        self.text_blocks = [_new_tuple(TextBlock, text) for text in texts]
        self.images = [_new_tuple(MicroscopeImage, image) for image in images]
        self.other_blocks = [Block(code, offset, _what(role, fields), error)
                             for code, offset, role, fields, error in others]

    __getstate__ = _slots_state
    __setstate__ = _set_slots

    @property
    def entries(self) -> list[tuple[int, int, int]]:
        """(code, offset, size_in_words) of every directory entry, in directory order."""
        entries = self._entries
        if entries is _UNSET:
            entries = self._entries = [entry[:3] for entry in self._raw_entries]
        return entries

    @property
    def directory(self) -> list[Entry]:
        """Every directory entry as an Entry, with what it is and the block it became, in
        directory order."""
        directory = self._directory
        if directory is _UNSET:
            lists: dict[str, list[Any]] = {"data": self.data, "parameters": self.parameter_blocks,
                                           "text": self.text_blocks, "image": self.images}
            directory = self._directory = [
                Entry(code, offset, size, role, fields,
                      None if index is None else lists.get(role, self.other_blocks)[index])
                for code, offset, size, role, fields, index in self._raw_entries]
        return directory

    @property
    def datetime(self) -> _datetime.datetime | None:
        """The first data block's datetime that there is, or None."""
        for block in self.data:
            value = block.datetime
            if value is not None:
                return value
        return None

    def blocks(self, name: str | None = None, side: str | None = None) -> list[DataBlock]:
        """The data blocks of that name ("AB", "RAM", "SSC" ...) and side ("sample", "reference"),
        in directory order; either left out matches any."""
        return [block for block in self.data
                if (name is None or block.name == name) and (side is None or block.side == side)]

    def find(self, name: str, side: str | None = None) -> DataBlock:
        """The first data block of that name and side; KeyError naming them when there is none."""
        for block in self.data:
            if block.name == name and (side is None or block.side == side):
                return block
        raise KeyError(name if side is None else f"{name} ({side})")

    def to_xarray(self) -> Any:
        """Every data block as a variable of one xarray.Dataset, as
        xarray.open_dataset(path, engine="korvex") gives it (needs xarray)."""
        from .xarray_backend import dataset_of

        return dataset_of(self)

    def __repr__(self) -> str:
        lines = [f"<OpusFile {self.path!r}: {self.size} bytes, {len(self.data)} data blocks"]
        lines += [f"  {block!r}" for block in self.data]
        lines.append(f"  {len(self.parameter_blocks)} parameter blocks, {len(self.text_blocks)} text blocks, "
                     f"{len(self.images)} images, {len(self.other_blocks)} other blocks>")
        return "\n".join(lines)


def _data_block(path: str | bytes | os.PathLike, index: int, *records: int) -> tuple:
    """The binding's tuple of the data block at `index`, read with only its values."""
    if isinstance(index, bool) or not isinstance(index, int):
        raise TypeError(f"index must be an int, not {type(index).__name__}")
    data = _whole.read(path, index, *records)[3] if index >= 0 else []
    if index >= len(data):
        raise IndexError(f"{os.fsdecode(os.fspath(path))} has {len(data)} data blocks, none at {index}")
    raw = data[index]
    if raw[11] is None:
        raise raw[13] if raw[13] is not None else ValueError(f"data block {index} holds no values")
    return raw


def read_values(path: str | bytes | os.PathLike, index: int) -> tuple[np.ndarray, np.ndarray | None]:
    """The values of the data block at `index` in OpusFile(path).data: its y, and its grid's cube
    (None where it has none), reading of the file's values only that block's. IndexError where
    the file has no such block; the block's error where its values cannot be read."""
    raw = _data_block(path, index)
    grid = None if raw[14] is None else raw[14][6]
    return raw[11], None if grid is None else grid[0]


def read_records(path: str | bytes | os.PathLike, index: int, start: int, stop: int) -> np.ndarray:
    """The records start to stop (as a slice's, cut at the series' end) of the series at `index` in
    OpusFile(path).data, as (stop - start) x NPT float32, reading no other values."""
    if isinstance(path, int):
        raise TypeError("path must be a str, bytes or os.PathLike")
    start, stop = max(start, 0), max(stop, start, 0)
    raw = _data_block(path, index, start, stop)
    if raw[14] is None:
        raise ValueError(f"data block {index} is no series")
    return raw[11]
