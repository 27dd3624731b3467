// What both bindings' NumPy arrays need: shapes as NumPy takes them, and axes spaced natively.
#pragma once

#include "glue/py_ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace korvex {

// The tuple of ints that NumPy takes as an array's shape.
PyRef shapeTuple(std::initializer_list<std::int64_t> shape);

// Fills `values` with evenlySpaced(first, last, values): a long axis with the GIL released, where a
// signal can interrupt it. False with the exception set when it was interrupted.
bool spaceAxis(double first, double last, std::span<double> values);

}  // namespace korvex
