// Values of the info record's fields and the names of trace records.
#include "extract/info_records.hpp"

#include <algorithm>
#include <bit>

#include "extract/text.hpp"
#include "format/readers.hpp"

namespace korvex {

double infoFieldValue(const InfoRecordField& field, std::span<const std::uint8_t> info) {
    if (!infoHolds(field, static_cast<std::int64_t>(info.size()))) {
        return 0.0;
    }
    const std::uint8_t* at = info.data() + field.offset;
    if (field.type == InfoFieldType::int32) {
        return static_cast<double>(static_cast<std::int32_t>(littleEndianAt<std::uint32_t>(at)));
    }
    return std::bit_cast<double>(littleEndianAt<std::uint64_t>(at));
}

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Where `needle` first occurs in `haystack` from `from` on, or haystack.size().
std::size_t findIn(std::span<const std::uint8_t> haystack, std::string_view needle, std::size_t from) {
    const auto tail = haystack.subspan(std::min(from, haystack.size()));
    const auto bytes = bytesOf(needle);
    const auto found = std::search(tail.begin(), tail.end(), bytes.begin(), bytes.end());
    return haystack.size() - static_cast<std::size_t>(tail.end() - found);
}

}  // namespace

// Trace maps made by newer software name each trace with an XML document
// (<?xml ...?><TraceName><Name>Full Range</Name>...<Interval .../></TraceName>); older ones hold
// the bare name. The element's text is given as stored, entities and all.
std::span<const std::uint8_t> traceDisplayName(std::span<const std::uint8_t> nameBytes) {
    const auto text = beforeFirstNul(nameBytes);
    if (text.empty() || text[0] != '<') {
        return text;
    }
    constexpr std::string_view open = "<Name>";
    constexpr std::string_view close = "</Name>";
    const std::size_t start = findIn(text, open, 0);
    if (start == text.size()) {
        return text;
    }
    const std::size_t end = findIn(text, close, start + open.size());
    if (end == text.size()) {
        return text;
    }
    return text.subspan(start + open.size(), end - start - open.size());
}

}  // namespace korvex
