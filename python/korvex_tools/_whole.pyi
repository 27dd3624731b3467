"""The whole-file read behind korvex_tools.OpusFile (a compiled module; korvex_tools.opus_file shapes
what it returns)."""

import os
from typing import Any

def read(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    values: int | None = None,
    first: int | None = None,
    end: int | None = None,
    /,
) -> tuple[int, list[Any], list[Any], list[Any], list[Any], list[Any], list[Any], int]:
    """Every block of the OPUS file at `path`, read at once, as tuples of plain objects: the file's size,
    its directory entries, parameter blocks, data blocks, text blocks, images and other blocks, and
    the bytes read from the file. `values`: None reads every block's values, -1 those of no 3D
    block, n only those of data block n (its records first to end where they are given)."""

def axis(plan: tuple[float, float, int]) -> Any:
    """The x values of a data block's axis plan (first, last, count), as numpy.linspace(first, last,
    count) gives them."""
