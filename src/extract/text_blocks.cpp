// The text of text blocks.
#include "extract/text_blocks.hpp"

namespace korvex {

// A history block starts with 100 NULs, and separates its entries with runs of NULs (a run pads
// an entry to whole words); the fields of an entry are separated by tabs.
std::vector<std::uint8_t> textBlockText(std::span<const std::uint8_t> block) {
    std::vector<std::uint8_t> text;
    text.reserve(block.size());
    bool separator = false;
    for (const std::uint8_t byte : block) {
        if (byte == 0) {
            separator = !text.empty();
            continue;
        }
        if (separator) {
            text.push_back('\n');
            separator = false;
        }
        text.push_back(byte);
    }
    return text;
}

}  // namespace korvex
