"""Export every data block of OPUS files to open formats.

    korvex-export FOLDER_OR_FILE... --to {csv,netcdf} [--out DIR] [--recursive] [--jobs N]

- csv: one file per single spectrum, FILE_TYPE_DIMENSIONS_DERIVATIVE.csv (an unnamed type
  FILE_dataTypeN_channelN[_SIDE]_2D_DERIVATIVE.csv; of blocks of one name the last, which
  korvex.getOpusData reads, keeps it and those before take ..._1.csv, ..._2.csv): a row of the two
  column names with their units in words (wavenumber_cm-1,absorbance), then "#" lines: the source,
  the block, its offset and time, its own parameters (LABEL = value) and those of its side's
  parameter blocks (KIND.LABEL = value); then the x and y values, so that pandas.read_csv(path, comment="#"),
  numpy.loadtxt(path, delimiter=",", skiprows=1) and numpy.genfromtxt(path, delimiter=",",
  names=True) read it back, with the same values (pandas before 3.0 with
  float_precision="round_trip": its default parser can be one unit in the last place off).
  Map cubes and trace maps have no CSV form and are counted as left out.
- netcdf: one file per OPUS file, FILE.nc, that xarray.open_dataset opens as the same dataset that
  xarray.open_dataset(FILE, engine="korvex") gives (see docs/xarray.md): each data block is a
  variable named by its type (AB, RAM, RSC, SSC_1DER, AB_2 ...); a spectrum's x axis is its
  coordinate, map cubes have the coordinates mapY, mapX (µm) and the spectral axis, trace maps
  mapY, mapX and trace (their names), series without a grid record with the stage positions.
  The block's parameters and its side's are the variable's attributes, with the source file.
  The values are those the file holds: float32 data, float64 axes.

Files found in subfolders (--recursive) keep their relative folder under DIR; a DIR that cannot
be written into stops the run before any file is read. A progress bar
shows on a terminal; a summary ends the run, and the exit status is 1 when a file or a block
could not be read or written (each is listed, with why).
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from collections import Counter
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from korvex_tools import (DERIVATIVES as DERIVATIVE_NAMES, READ_REPORTS, DataBlock, OpusFile, block_kind,
                          describe_error, find_opus_files, interrupted_copy, name_parts, read_data_blocks,
                          unwritable_folder)
from korvex_tools.progress import Progress

NO_NETCDF = ("--to netcdf needs xarray, h5netcdf and h5py ({error}). Install them with\n"
             "    python -m pip install xarray h5netcdf h5py\n"
             "(or install korvex with its export extra: python -m pip install \"korvex-opus[export]\")")
X_AXES = {"WN": ("wavenumber", "cm-1"), "MI": ("wavelength", "um"), "NM": ("wavelength", "nm"),
          "PNT": ("point", "1"), "MIN": ("time", "min")}
Y_COLUMNS = {"AB": "absorbance", "TR": "transmittance", "REFL": "reflectance", "KM": "kubelka_munk",
             "ATR": "atr_absorbance", "RAM": "raman_intensity", "EMIS": "emission", "PAS": "photoacoustic",
             "SSC": "single_channel_sample", "RSC": "single_channel_reference", "SIFG": "interferogram_sample",
             "RIFG": "interferogram_reference", "SPH": "phase_sample", "RPH": "phase_reference",
             "SPOW": "power_spectrum_sample", "RPOW": "power_spectrum_reference", "LREFL": "log_reflectance",
             "TRARI": "transmittance_ari", "ABARI": "absorbance_ari"}
DERIVATIVES = {"1DER": "first_derivative", "2DER": "second_derivative", "3DER": "third_derivative",
               "NDER": "third_derivative"}


@dataclass
class FileOutcome:
    """What one OPUS file gave: the files written, the blocks left out, what failed and why."""
    source: str
    written: list[Path] = field(default_factory=list)
    blocks: int = 0
    left_out: int = 0
    errors: list[str] = field(default_factory=list)


# ---------------------------------------------------------------- CSV

def write_csv(source: str, blocks: list[tuple[str, DataBlock]], target: Path, outcome: FileOutcome) -> None:
    """One CSV file per single spectrum, at TARGET_TYPE_DIMENSIONS_DERIVATIVE.csv: a row of column
    names, the source, the block and its parameters as "#" lines, then the values."""
    spectra = [(text, block, f"{target.name}_{'_'.join(name_parts(block))}") for text, block in blocks
               if block_kind(block) == "spectrum"]
    outcome.left_out += len(blocks) - len(spectra)
    # The last block of a name keeps it, as it is the one korvex.getOpusData reads; those before it
    # take _1, _2 ... in directory order.
    left = Counter(base for _, _, base in spectra)
    earlier: Counter[str] = Counter()
    for text, block, base in spectra:
        left[base] -= 1
        if left[base] > 0:
            earlier[base] += 1
        path = target.with_name(f"{base}_{earlier[base]}.csv" if left[base] > 0 else f"{base}.csv")
        path.parent.mkdir(parents=True, exist_ok=True)
        x, y = block.x, block.y
        if x is None or y is None:  # none such: read_data_blocks gives the blocks that hold values
            continue
        header = [f"korvex export of {source}", f"block: {text}", f"offset: {block.offset}"]
        if block.datetime is not None:
            header.append(f"datetime: {block.datetime.isoformat()}")
        if len(y) < len(x):
            header.append(f"the file ends after {len(y)} of {len(x)} values")
        header += [f"{label} = {_one_line(value)}" for label, value in block.parameters.items()]
        header += [f"{side.kind}.{label} = {_one_line(value)}" for side in block.side_blocks
                   if side is not block.parameter_block for label, value in side.parameters.items()]
        with open(path, "w", encoding="utf-8", newline="\n") as file:
            file.write(",".join(csv_columns(block)) + "\n")
            file.writelines(f"# {line}\n" for line in header)
            # float64 x with 17 significant digits and float32 y with 9 read back to the same values.
            np.savetxt(file, np.column_stack([x[:len(y)], y.astype(np.float64)]), fmt=("%.17g", "%.9g"),
                       delimiter=",")
        outcome.written.append(path)
        outcome.blocks += 1


def csv_columns(block: DataBlock) -> tuple[str, str]:
    """The names of a spectrum's two columns, with units in words: ("wavenumber_cm-1",
    "absorbance"), ("point", "interferogram_sample"), ("raman_shift_cm-1", "raman_intensity")."""
    unit = block.unit
    name, units = X_AXES.get(str(unit), ("x", ""))
    if block.name == "RAM" and unit == "WN":
        name = "raman_shift"
    x = f"{name}_{units}" if units and units != "1" else name
    kind = block.name if block.name is not None else f"data_type_{block.data_type}"
    y = Y_COLUMNS.get(kind, kind.lower())
    derivative = DERIVATIVE_NAMES[block.derivative]
    if derivative in DERIVATIVES:
        y += f"_{DERIVATIVES[derivative]}"
    return x, y


def _one_line(value: Any) -> str:
    return str(value).replace("\r", "\\r").replace("\n", "\\n")


# ---------------------------------------------------------------- NetCDF

def netcdf_dataset(opus: OpusFile) -> Any:
    """The xarray Dataset of an OPUS file, as xarray.open_dataset(path, engine="korvex") gives it,
    so that the file written opens as the engine opens the original."""
    from korvex_tools.xarray_backend import dataset_of

    dataset = dataset_of(opus)
    dataset.attrs["created_by"] = "korvex-export"
    return dataset


def export_netcdf(path: Path, target: Path, outcome: FileOutcome) -> None:
    """FILE.nc of the OPUS file at `path`: the engine's dataset of it. A block whose values cannot
    be read is left out of it and listed as a problem, by its variable's name, with why."""
    cut = interrupted_copy(path)
    if cut:
        outcome.errors.append(cut)
        return
    with READ_REPORTS.reading(outcome.source):
        try:
            opus: OpusFile | None = OpusFile(outcome.source)
        except (OSError, ValueError) as error:
            opus = None
            outcome.errors.append(describe_error(error))
    damage = READ_REPORTS.summary(outcome.source)
    if damage:
        outcome.errors.append(damage)
    if opus is None:
        return
    from korvex_tools.xarray_backend import variable_names

    for name, block in zip(variable_names(opus.data), opus.data):
        if block.error is not None:
            outcome.errors.append(f"{name}: {describe_error(block.error)}")
    path = target.with_name(f"{target.name}.nc")
    try:
        # HDF5 writes one file at a time in a process. The dataset is made under the lock too: the
        # first dataset xarray makes imports dask and its backends, and a package imported by two
        # threads at once can be left half-initialized (dask then fails in every thread after).
        with _netcdf_lock:
            dataset = netcdf_dataset(opus)
            if not dataset.data_vars:
                return
            path.parent.mkdir(parents=True, exist_ok=True)
            # No fill value: every stored value, NaN included, is data.
            encoding = {name: {"_FillValue": None} for name in [*dataset.data_vars, *dataset.coords]
                        if dataset[name].dtype.kind == "f"}
            dataset.to_netcdf(path, engine="h5netcdf", encoding=encoding)
    except Exception as error:  # a full disk, a folder in the way: say so, go on with the next file
        outcome.errors.append(f"cannot write: {type(error).__name__}: {error}")
        return
    outcome.written.append(path)
    outcome.blocks += len(dataset.data_vars)


def export_csv(path: Path, target: Path, outcome: FileOutcome) -> None:
    blocks, errors = read_data_blocks(str(path))
    outcome.errors += [f"{block}: {message}" if block else message for block, message in errors]
    try:
        write_csv(outcome.source, blocks, target, outcome)
    except Exception as error:  # a full disk, a folder in the way: say so, go on with the next file
        outcome.errors.append(f"cannot write: {type(error).__name__}: {error}")


_netcdf_lock = threading.Lock()
WRITERS: dict[str, Callable[[Path, Path, FileOutcome], None]] = {"csv": export_csv, "netcdf": export_netcdf}


# ---------------------------------------------------------------- the command

def export_file(path: Path, target: Path, to: str) -> FileOutcome:
    outcome = FileOutcome(str(path.resolve()))
    WRITERS[to](path, target, outcome)
    return outcome


def targets(found: list[tuple[Path, Path]], out: Path) -> list[Path]:
    """The output path (without its suffix) of each file: its path relative to the folder it was
    found in, under `out`; a number is added when two files would have the same one."""
    used: set[Path] = set()
    paths = []
    for _, relative in found:
        target, count = out / relative, 1
        while target in used:
            count += 1
            target = out / relative.parent / f"{relative.name}_{count}"
        used.add(target)
        paths.append(target)
    return paths


def summarize(outcomes: list[FileOutcome], others: int, to: str, out: Path) -> list[str]:
    blocks = sum(o.blocks for o in outcomes)
    written = sum(len(o.written) for o in outcomes)
    lines = [f"{len(outcomes)} OPUS files, {others} other files skipped",
             f"{blocks} data blocks written to {written} {to} files in {out}"]
    left_out = sum(o.left_out for o in outcomes)
    if left_out:
        lines.append(f"{left_out} map blocks left out: CSV holds single spectra; --to netcdf writes maps")
    failed = [o for o in outcomes if o.errors]
    if failed:
        lines.append(f"{sum(len(o.errors) for o in failed)} problems in {len(failed)} files:")
        lines += [f"  {o.source}: {error}" for o in failed for error in o.errors]
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="korvex-export",
                                     description="Export every data block of OPUS files to CSV or NetCDF.")
    parser.add_argument("inputs", type=Path, nargs="+", metavar="FOLDER_OR_FILE")
    parser.add_argument("--to", required=True, choices=sorted(WRITERS), help="the format to write")
    parser.add_argument("--out", "-o", type=Path, default=Path("korvex-export"), metavar="DIR",
                        help="folder to write into (default: korvex-export)")
    parser.add_argument("--recursive", "-r", action="store_true", help="read the subfolders of folders too")
    parser.add_argument("--jobs", "-j", type=int, default=min(4, os.cpu_count() or 1),
                        help="files read at once (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be 1 or more")
    for given in args.inputs:
        if not given.exists():
            parser.error(f"{given} does not exist")
    if args.to == "netcdf":
        try:
            import h5netcdf  # type: ignore[import-untyped]  # noqa: F401
            import h5py  # type: ignore[import-untyped]  # noqa: F401
            import xarray  # noqa: F401
        except ImportError as error:
            print(NO_NETCDF.format(error=error), file=sys.stderr)
            return 2
    problem = unwritable_folder(args.out)
    if problem:
        print(f"korvex-export: {problem}", file=sys.stderr)
        return 1
    found, others = find_opus_files(args.inputs, args.recursive)
    outcomes: list[FileOutcome | None] = [None] * len(found)
    with Progress(len(found), "files") as progress, ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(export_file, path, target, args.to): k
                   for k, ((path, _), target) in enumerate(zip(found, targets(found, args.out)))}
        for future in as_completed(futures):
            outcomes[futures[future]] = future.result()
            progress.advance()
    done = [o for o in outcomes if o is not None]
    for line in summarize(done, others, args.to, args.out):
        print(line)
    return 1 if any(o.errors for o in done) else 0


def run() -> None:
    """The korvex-export command."""
    sys.exit(main())


if __name__ == "__main__":
    run()
