// WholeState: what korvex_tools._whole makes at start-up, in the interpreter that imports it.
#pragma once

#include "glue/py_ref.hpp"

#include <array>

#include "glue/errors.hpp"
#include "glue/parameters.hpp"

namespace korvex {

struct WholeState {
    PyInterpreterState* interpreter = nullptr;
    ErrorObjects errors;
    KeptLabels keptLabels;

    // The owner of a core vector whose memory a NumPy array uses (arrays.cpp).
    PyRef vectorOwnerType;
    // numpy.ndarray and numpy.linspace, and the dtypes float32, float64, int32.
    PyRef ndarray;
    PyRef linspace;
    std::array<PyRef, 3> dtypes;

    // Interned texts of the results: "sample", "reference", "2D", "3D".
    std::array<PyRef, 2> sides;
    std::array<PyRef, 2> dimensions;

    WholeState() = default;
    WholeState(const WholeState&) = delete;
    WholeState& operator=(const WholeState&) = delete;
};

// The state of the module object `module`.
inline WholeState& wholeStateOf(PyObject* module) {
    return **static_cast<WholeState**>(PyModule_GetState(module));
}

}  // namespace korvex
