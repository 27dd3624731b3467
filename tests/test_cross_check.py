"""OpusFile against an independent reader: a pure-Python OPUS reader of the package index, with an
API of its own (tests/install_cross_check.py installs it; its name is built at run time, as the
project writes no vendor's name). Every data block it returns from a real sample file, the maps
too, OpusFile reads at the same byte offset, paired with the same parameter block, with the same x
and y and the same values of the parameters both read; the file's other parameter blocks are the
same blocks, on the same sides, with the same values. Skipped where that reader is not installed.
With pytest -s, each file prints what OpusFile reads that the other reader does not.

Where the two differ by design, and how they are compared there:
- that reader multiplies y by CSF (per record for a series, from each record's info), OpusFile
  gives y as stored;
- it gives a series' NPT, FXV, LXV, CSF, MXY, MNY and the info fields as arrays over the records
  (from the info records): these are compared with OpusFile's `info`, the scalars of the block's
  own parameter block with `parameters`;
- it decodes text as Latin-1, OpusFile as Windows-1252 (0x91 is "‘" in OPUS's own texts): its
  texts are turned back into their bytes and decoded as Windows-1252 before they are compared;
- its datetime drops the zone of "(GMT+1)": compared with OpusFile's without its tzinfo.
"""

import importlib
import warnings

import numpy as np
import pytest

from conftest import SAMPLE_FILES
from install_cross_check import CROSS_CHECK_NAME

try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        CROSS_CHECK = importlib.import_module(CROSS_CHECK_NAME)
except ImportError:
    pytest.skip("the independent reader is not installed (python tests/install_cross_check.py)",
                allow_module_level=True)

from korvex_tools import OpusFile  # noqa: E402

# y against stored y x CSF: the product of two float64s rounded to float32 is within half a unit
# in the last place of float32 of the exact one; the other reader may round CSF to float32 first
# (another half unit relative). Real files' CSF are mostly powers of two, which are exact; one
# float32 unit (2^-23 relative) bounds any other.
Y_RTOL = 2.0 ** -23


def windows_1252(text):
    """A text that the other reader decoded as Latin-1, decoded as Windows-1252 as OpusFile does."""
    try:
        return text.encode("latin-1").decode("cp1252")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


def info_key(name):
    """A name of an info-record field, in the form both readers' names take: "filter_size", "FilterSize"."""
    return name.replace("_", "").lower()


def read_by_both(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it warns of blocks it does not read; OpusFile's lists say what they are
        theirs = CROSS_CHECK.read_opus(str(path))
    return theirs, OpusFile(path)


def differences(theirs, ours):
    """What differs between a block of the other reader and the DataBlock at its offset, as lines."""
    found = []
    parameter_block, = [block for block in theirs.blocks if block is not theirs.block]
    if ours.parameter_block is None or ours.parameter_block.offset != parameter_block.start:
        found.append(f"parameter block: theirs at {parameter_block.start}, "
                     f"ours {ours.parameter_block and ours.parameter_block.offset}")
    if ours.error is not None or ours.y is None:
        return found + [f"ours not read: {ours.error!r}"]
    if ours.x.shape != theirs.x.shape or not np.array_equal(ours.x, theirs.x):
        found.append(f"x: theirs {theirs.x.shape} {theirs.x[:3]}, ours {ours.x.shape} {ours.x[:3]}")
    scaled = ours.y.astype(np.float64) * ours.parameters.get("CSF", 1.0)
    if theirs.y.dtype != np.float32 or theirs.y.shape != ours.y.shape:
        found.append(f"y: theirs {theirs.y.dtype} {theirs.y.shape}, ours {ours.y.dtype} {ours.y.shape}")
    elif not np.allclose(theirs.y, scaled, rtol=Y_RTOL, atol=0):
        worst = np.nanmax(np.abs(theirs.y - scaled) / np.maximum(np.abs(scaled), np.finfo(np.float32).tiny))
        found.append(f"y: theirs differs from ours x CSF by up to {worst:.3g} relative")
    info = {info_key(name): values for name, values in (ours.info or {}).items()}
    for key, value in theirs.params.items():
        label = key.upper()
        if isinstance(value, np.ndarray):
            if key == "y":  # the series' values again, not a parameter
                continue
            if info_key(key) not in info:
                found.append(f"{label}: theirs per record, ours has no such info field ({sorted(info)})")
            elif not np.array_equal(value, info[info_key(key)]):
                found.append(f"{label} per record: theirs {value[:3]}, ours {info[info_key(key)][:3]}")
        elif label in ours.parameters:
            mine = ours.parameters[label]
            if isinstance(value, str):
                value = windows_1252(value)
            if type(value) is not type(mine) or value != mine:
                found.append(f"{label}: theirs {value!r}, ours {mine!r}")
    when = theirs.params.datetime
    if when is not None and (ours.datetime is None or ours.datetime.replace(tzinfo=None) != when):
        found.append(f"datetime: theirs {when}, ours {ours.datetime}")
    return found


@pytest.mark.parametrize("name", list(SAMPLE_FILES))
def test_what_the_other_reader_reads_opus_file_reads_alike(name):
    theirs, ours = read_by_both(SAMPLE_FILES[name])
    by_offset = {block.offset: block for block in ours.data}
    compared = {}
    for data in theirs.iter_all_data():
        block = by_offset.get(data.block.start)
        if block is None:
            compared[data.block.start] = [f"{data.label}: no data block of OpusFile at offset {data.block.start}"]
        else:
            compared[data.block.start] = [f"{data.label} ({block!r}): {line}" for line in differences(data, block)]
    failures = [line for lines in compared.values() for line in lines]
    assert compared and not failures, "\n".join(failures)
    # Shown with pytest -s, or -rP: what OpusFile reads besides.
    more = [repr(block) for block in ours.data if block.offset not in compared]
    print(f"{name}: {len(compared)} data blocks alike; OpusFile reads besides: {more or 'no other data block'}, "
          f"{len(ours.text_blocks)} text blocks, {len(ours.images)} images, "
          f"{len(ours.other_blocks)} other blocks ({', '.join(str(b.what) for b in ours.other_blocks)})")


@pytest.mark.parametrize("name", list(SAMPLE_FILES))
def test_the_files_other_parameter_blocks_and_their_sides_read_alike(name):
    """The other reader merges a file's parameter blocks other than the data blocks' own into two
    dicts: the reference side's (`rf_params`) and the rest (`params`). OpusFile holds the same blocks
    at the same offsets, those of the first with side "reference" and of the second without, and
    each merged value is that of one of the blocks that hold its label (where two hold it, the
    merge keeps one); its texts with bytes 0x80-0x9F ("‘" in sample names) too."""
    theirs, ours = read_by_both(SAMPLE_FILES[name])
    blocks = {block.offset: block for block in ours.parameter_blocks}
    failures = []
    for merged, reference in ((theirs.params, False), (getattr(theirs, "rf_params", None), True)):
        if merged is None:
            continue
        offsets = [block.start for block in merged.blocks]
        for offset in offsets:
            block = blocks.get(offset)
            if block is None or block.kind == "data" or (block.side == "reference") != reference:
                failures.append(f"theirs {'rf_params' if reference else 'params'} block at {offset}, ours {block!r}")
        for key, value in merged.items():
            held = [blocks[offset].parameters[key.upper()] for offset in offsets
                    if offset in blocks and key.upper() in blocks[offset].parameters]
            value = windows_1252(value) if isinstance(value, str) else value
            if not any(type(mine) is type(value) and mine == value for mine in held):
                failures.append(f"{key.upper()}: theirs {value!r}, ours {held!r}")
        if reference:
            ours_reference = sorted(block.offset for block in ours.parameter_blocks
                                    if block.side == "reference" and block.kind != "data")
            if ours_reference != sorted(offsets):
                failures.append(f"reference side's blocks: theirs at {sorted(offsets)}, ours at {ours_reference}")
    assert theirs.params.blocks and not failures, "\n".join(failures)
