"""The whole-file read behind korvex_tools.OpusFile (a compiled module; korvex_tools.opus_file shapes
what it returns)."""

import os
from typing import Any

def read(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
) -> tuple[int, list[Any], list[Any], list[Any], list[Any], list[Any], list[Any]]:
    """Every block of the OPUS file at `path`, read at once, as tuples of plain objects: the file's size,
    its directory entries, parameter blocks, data blocks, text blocks, images and other blocks."""

def axis(plan: tuple[float, float, int]) -> Any:
    """The x values of a data block's axis plan (first, last, count), as numpy.linspace(first, last,
    count) gives them."""
