// The container of annotation (extendType 11) and bitmap (extendType 20) blocks: stage positions and
// the microscope image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/result.hpp"

namespace korvex {

// One row per record of a series: X, Y[, Z] in µm, NaN where none.
struct StagePositions {
    std::int64_t records = 0;
    bool hasZ = false;
    std::vector<double> values;  // records x (hasZ ? 3 : 2), row-major
};

// Positions of records 0 .. records-1 of the block's annotation table (the row whose Fileindex is
// k >= 1 is record k-1; where two rows name one record, the first counts). `records` is the
// series' count, which the caller has checked against the file's size. Errors: damagedBlock (its
// value the byte of the block where the damage was found) for a container or table that does not
// fit in the block, or that lacks an X, Y or Fileindex column.
Result<StagePositions> stagePositions(std::span<const std::uint8_t> block, std::int64_t records);

struct MicroscopeImage {
    std::size_t jpegStart = 0, jpegLength = 0;  // the JPEG's bytes within `block` (FF D8 .. FF D9)
    double x = 0, y = 0;                        // top-left corner in µm (Pos x PixelSize), same frame as positions
    double pixelSize = 0;                       // µm per pixel (along x: PixelSizeX)
    double pixelSizeY = 0;                      // µm per pixel along y (PixelSizeY; a hair from PixelSizeX)
    std::int32_t width = 0, height = 0;         // pixels
};

// The image of a bitmap block. Errors: damagedBlock as above, and for a blob that holds no JPEG.
Result<MicroscopeImage> microscopeImage(std::span<const std::uint8_t> block);

}  // namespace korvex
