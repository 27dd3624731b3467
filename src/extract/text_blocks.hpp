// Text blocks: the history (dataType 0, extendType 13) and other blocks that hold plain text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvex {

// The text of a text block: leading NUL padding skipped, each run of NUL separators turned into one
// '\n', trailing NULs dropped, tabs kept. Still Windows-1252 bytes.
std::vector<std::uint8_t> textBlockText(std::span<const std::uint8_t> block);

}  // namespace korvex
