// NumPy arrays over the memory of the core's vectors, handed over without a copy.
#pragma once

#include "glue/py_ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "extract/whole_file.hpp"
#include "whole_module/state.hpp"

namespace korvex {

// The type whose objects own a moved-in vector and export its memory as a writable buffer; the
// arrays below keep one as their base. Made once per module, at start-up.
PyRef makeVectorOwnerType(PyObject* module);

enum class ElementType { float32, float64, int32 };

// An array of `shape` over the memory of `values` (moved in; its size must be the shape's product),
// C-contiguous and writable, whose base owns the vector. Null with the exception set.
PyRef arrayOf(const WholeState& state, std::vector<float>&& values, std::initializer_list<std::int64_t> shape);
PyRef arrayOf(const WholeState& state, Values&& values, std::initializer_list<std::int64_t> shape);
PyRef arrayOf(const WholeState& state, std::vector<double>&& values, std::initializer_list<std::int64_t> shape);
PyRef arrayOf(const WholeState& state, std::vector<std::int32_t>&& values, std::initializer_list<std::int64_t> shape);

// A float64 array of `count` values, not yet set, over a buffer of takeBuffer (given back when the
// array goes away); `values` is set to its memory. Null with the exception set.
PyRef keptFloat64Array(const WholeState& state, std::int64_t count, std::span<double>& values);

}  // namespace korvex
