// The 152-byte info record that follows each record's values in a 3D block, and trace names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvex {

enum class InfoFieldType : std::uint8_t { int32, float64 };

struct InfoRecordField {
    std::string_view name;
    InfoFieldType type;
    std::int32_t offset;
};

// Bytes of a field of this type.
constexpr std::int32_t widthOf(InfoFieldType type) { return type == InfoFieldType::int32 ? 4 : 8; }

//   offset  field                                         type
//   0       NSS, NSR, NSN, NPT, GFW, GBW, BFW, BBW        int32 each
//   32      HFL, LFL, HFF, LFF                            float64 each
//   64      FilterSize, FilterType                        int32 each
//   72      FXV, LXV, MNY, MXY, CSF, PKA, PRA             float64 each
//   128     PKL, PRL                                      int32 each
//   136     SRT, ERT                                      float64 each
inline constexpr std::array<InfoRecordField, 25> infoRecordFields = {{
    {"NSS", InfoFieldType::int32, 0},
    {"NSR", InfoFieldType::int32, 4},
    {"NSN", InfoFieldType::int32, 8},
    {"NPT", InfoFieldType::int32, 12},
    {"GFW", InfoFieldType::int32, 16},
    {"GBW", InfoFieldType::int32, 20},
    {"BFW", InfoFieldType::int32, 24},
    {"BBW", InfoFieldType::int32, 28},
    {"HFL", InfoFieldType::float64, 32},
    {"LFL", InfoFieldType::float64, 40},
    {"HFF", InfoFieldType::float64, 48},
    {"LFF", InfoFieldType::float64, 56},
    {"FilterSize", InfoFieldType::int32, 64},
    {"FilterType", InfoFieldType::int32, 68},
    {"FXV", InfoFieldType::float64, 72},
    {"LXV", InfoFieldType::float64, 80},
    {"MNY", InfoFieldType::float64, 88},
    {"MXY", InfoFieldType::float64, 96},
    {"CSF", InfoFieldType::float64, 104},
    {"PKA", InfoFieldType::float64, 112},
    {"PRA", InfoFieldType::float64, 120},
    {"PKL", InfoFieldType::int32, 128},
    {"PRL", InfoFieldType::int32, 132},
    {"SRT", InfoFieldType::float64, 136},
    {"ERT", InfoFieldType::float64, 144},
}};

// Bytes of the info record that the fields above fill.
inline constexpr std::int32_t infoRecordSize = 152;

// Whether an info record of `infoSize` bytes holds `field` whole: only such fields are decoded.
constexpr bool infoHolds(const InfoRecordField& field, std::int64_t infoSize) {
    return field.offset >= 0 && field.offset + widthOf(field.type) <= infoSize;
}

// The value of `field` in one record's info bytes (an int32 converted exactly); 0 where `info` does
// not hold the field whole.
double infoFieldValue(const InfoRecordField& field, std::span<const std::uint8_t> info);

// The readable name of a trace record from its info bytes after byte 152 (`nameBytes`): the text of
// the <Name> element where they are XML, else the bytes before the first NUL. Windows-1252 bytes,
// a view into `nameBytes`.
std::span<const std::uint8_t> traceDisplayName(std::span<const std::uint8_t> nameBytes);

}  // namespace korvex
