// The text of text blocks.
#include "extract/text_blocks.hpp"

#include <cstring>

namespace korvex {

// A history block starts with 100 NULs, and separates its entries with runs of NULs (a run pads
// an entry to whole words); the fields of an entry are separated by tabs.
std::vector<std::uint8_t> textBlockText(std::span<const std::uint8_t> block) {
    std::vector<std::uint8_t> text;
    text.reserve(block.size());
    // Whole runs of text at a time: a history holds kilobytes, mostly text.
    const std::uint8_t* at = block.data();
    const std::uint8_t* const end = at + block.size();
    while (at != end) {
        if (*at == 0) {
            ++at;
            continue;
        }
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
        const std::uint8_t* const runEnd = nul != nullptr ? nul : end;
        if (!text.empty()) {
            text.push_back('\n');
        }
        text.insert(text.end(), at, runEnd);
        at = runEnd;
    }
    return text;
}

}  // namespace korvex
