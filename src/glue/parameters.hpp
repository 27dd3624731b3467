// Parameter records as the `parameters` dict, and the text of files as str.
#pragma once

#include "glue/py_ref.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "extract/parameters.hpp"

namespace korvex {

// A parameter label's str with the key of its bytes, kept by the first call that meets the label.
struct KeptLabel {
    std::uint64_t key;
    PyObject* text;
};
inline constexpr int labelSlotBits = 10;

// The labels a binding keeps in its module state (parameters.cpp). The one part that calls fill:
// each slot once, never changed after. Dropped with the state, with the GIL of its interpreter.
class KeptLabels {
public:
    KeptLabels() = default;
    KeptLabels(const KeptLabels&) = delete;
    KeptLabels& operator=(const KeptLabels&) = delete;
    ~KeptLabels();

    mutable std::array<std::atomic<const KeptLabel*>, std::size_t{1} << labelSlotBits> slots{};
};

// A str of text bytes from a file, decoded as Windows-1252 (never failing).
PyRef textObject(std::span<const std::uint8_t> bytes);

// A new dict of the records in order: label (str) to int, float or str, later records replacing
// the values of earlier ones, as reading each block into a dict and merging with update() gives.
// Label strs come from and go to `labels`.
PyRef parametersToDict(const ParameterList& list, const KeptLabels& labels);

}  // namespace korvex
