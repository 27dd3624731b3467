// The whole-file read as plain Python objects: tuples, dicts, lists and NumPy arrays.
#pragma once

#include "glue/py_ref.hpp"

#include "extract/whole_file.hpp"
#include "whole_module/state.hpp"

namespace korvex {

// (size, entries, parameter_blocks, data, text_blocks, images, other_blocks, bytes_read), each list
// in directory order, bytes_read what the read took from the file:
//   entry            (code, offset, size_in_words, role, (complexType, sampleType, paramType,
//                     dataType, derivType, extendType), index in its role's list or None); role
//                     "empty", "directory", "parameters", "data", "text", "annotations", "image",
//                     "report" or "other"
//   parameter block  (code, offset, param_type, kind: str, or the paramType where it has no name,
//                     side, parameters, error)
//   data block       (code, offset, name, side, derivative, dimension, data_type, channel,
//                     extend_type, parameter block index or None, side block indexes (tuple),
//                     y, time, error, series, x plan, deferred); x plan: (first, last, count)
//                     of the axis of its own FXV, LXV and NPT, or None where they make none; the
//                     Python layer makes x from it (axisObject) when it is asked for; deferred:
//                     True where the 3D values were left unread (y and the grid's cube None)
//     time           (year, month, day, hour, minute, second, microsecond, zone minutes or None)
//     series         (records, store_table, info, positions, record_times, trace_names, grid,
//                     positions_error, grid_error); grid: (cube, mapX, mapY) or None
//   text block       (code, offset, kind, text, error)
//   image            (code, offset, jpeg, x, y, pixel_size, width, height, error)
//   other block      (code, offset, role, (complexType, sampleType, paramType, dataType,
//                     derivType, extendType), error)
// Side is "sample", "reference" or None; an error is an exception object or None. The vectors of
// `file` are moved into the arrays. Null with the exception set.
PyRef wholeFileObject(const WholeState& state, WholeFile& file, std::int64_t bytesRead);

// x of a data block from its plan (first, last, count), as numpy.linspace(first, last, count) gives
// it: spaced natively where that is exact, by numpy.linspace otherwise. Null with the exception set.
PyRef axisObject(const WholeState& state, PyObject* plan);

}  // namespace korvex
