// The whole-file read: every directory entry, parameter block, data block, text and image at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/annotations.hpp"
#include "extract/assembly.hpp"
#include "extract/dates.hpp"
#include "extract/kept_buffers.hpp"
#include "extract/maps.hpp"
#include "extract/parameters.hpp"
#include "format/block_type.hpp"
#include "format/byte_source.hpp"
#include "format/header.hpp"
#include "format/readers.hpp"
#include "format/result.hpp"

namespace korvex {

// What a directory entry is, decided from its type fields (and, for a data block, its pairing):
//
//   role         fields
//   empty        code 0 (room left in the directory)
//   directory    dataType 13, every other field 0: the directory's own entry
//   parameters   paramType != 0; or paramType 0, dataType 0, extendType 1 (the info block: INP,
//                INM and the I01/T01 pairs of a sample form, in parameter records)
//   data         paramType 0 with a dataType, extendType 0 or 10, or any extendType where a
//                parameter block of code | 0x10 exists
//   text         paramType 0, dataType 0, extendType 13 (the history)
//   annotations  paramType 0, dataType 0, extendType 11 (the map's annotation table)
//   image        paramType 0, dataType 0, extendType 20 (the microscope image)
//   report       the same container under any other extendType (12, 14, 45, 50: quality test,
//                PLS and evaluation reports), whatever its dataType, with no parameter block
//   other        anything else
enum class BlockRole : std::uint8_t { empty, directory, parameters, data, text, annotations, image, report, other };

// "empty", "directory", "parameters", "data", "text", "annotations", "image", "report", "other".
std::string_view blockRoleName(BlockRole role);

// sampleType 1 and 2; 0 and 3 are neither side (or both).
enum class Side : std::uint8_t { none, sample, reference };

constexpr Side sideOf(std::int32_t sampleType) {
    return sampleType == 1 ? Side::sample : sampleType == 2 ? Side::reference : Side::none;
}

// Why a block, or a part of it, could not be read.
struct BlockFault {
    enum class Kind : std::uint8_t {
        error,             // `error`: an I/O error, interruption, a damaged layout (damagedBlock,
                           // storeTablePastEnd, unterminatedParameters, ...)
        noParameterBlock,  // a data block without a parameter block of its own (KeyError of `label`: "NPT")
        missingLabel,      // its own parameters lack `label` (KeyError)
        countPastFile,     // `label` claims `count` values, more than the file's `fileSize` bytes
        pastEnd,           // the values reach past the end of the file: `count` claimed, `done` whole
                           // (for a 3D block: records; `count` -1 where a run claims more than reads)
        notAnAxis,         // NPT is not an int, or FXV or LXV not a number: no x
        beyondGrid,        // grid only: a record whose row is NPY or more, or columns 0 with records
        wrongCount,        // grid only: a trace record of other than NPX x NPY values
    };
    Kind kind = Kind::error;
    Error error{ErrorKind::system};
    std::string_view label;  // static text: the parameter label concerned
    std::int64_t count = 0;
    std::int64_t done = 0;
    std::int64_t fileSize = 0;
};

// One entry of the directory, in file order, with the index of what it became in its role's list
// (WholeFile::parameterBlocks, data, texts, images or others; none for empty and directory).
struct WholeEntry {
    std::int32_t code = 0;
    BlockTypeFields fields{};
    std::int32_t sizeInWords = 0;
    std::int64_t offset = 0;
    BlockRole role = BlockRole::other;
    std::optional<std::size_t> index;
};

struct WholeParameterBlock {
    std::size_t entry = 0;  // in WholeFile::entries
    std::int32_t code = 0;
    std::int64_t offset = 0;
    std::int32_t paramType = 0;
    // "data", "instrument", ... from parameterBlockKind, "info" for the info block; empty for a
    // paramType without a name (the binding keeps the number).
    std::string_view kind;
    Side side = Side::none;
    ParameterList parameters;
    std::vector<ReadReport> reports;  // failed primitive reads, in order
    std::optional<BlockFault> fault;  // the read stopped (the records before it are kept)
};

// The records of a 3D block as stored, in store-table order, and what goes with them.
struct WholeSeries {
    MapBlockHeader header;
    std::vector<StoreTableEntry> storeTable;
    std::int64_t records = 0;  // whole records read; WholeDataBlock::y holds records x npt values
    // One column per info-record field that infoSize holds whole, in infoRecordFields order.
    struct InfoColumn {
        std::size_t field = 0;  // in infoRecordFields
        std::vector<double> values;  // one per record
    };
    std::vector<InfoColumn> info;
    // SRT (milliseconds from a start the file does not give) as seconds from the first record's
    // start; none where the info records hold no SRT or every record's is 0 (OPUS 7.2 writes none).
    std::optional<std::vector<double>> recordTimes;
    // Trace maps (dataType 7): each record's readable name (traceDisplayName), Windows-1252 bytes.
    std::vector<std::vector<std::uint8_t>> traceNames;
    // Stage positions of the records from the file's first annotation block; none when the file
    // has no annotation block, `positionsFault` when it has one that cannot be read.
    std::optional<StagePositions> positions;
    std::optional<BlockFault> positionsFault;
};

// A map block's grid as getOpusData gives it: geometry and axes from the block's own parameters
// (or, for a derived map whose NPX or NPY is 0, the underived block's), the cube NPY x NPX x NPT
// filled as getOpusData fills it (a trace block: NPY x NPX x traces, stacked as its `traces`).
struct WholeGrid {
    MapGeometry geometry;
    AxisPlan mapX;
    AxisPlan mapY;
    bool traces = false;
    std::int64_t depth = 0;  // NPT, or the number of traces
    std::vector<float> values;  // NPY x NPX x depth
    bool deferred = false;      // the cube was left unread: values is empty
};

// The values of y (see KeptBufferAllocator).
using Values = std::vector<float, KeptBufferAllocator<float>>;

struct WholeDataBlock {
    std::size_t entry = 0;  // in WholeFile::entries
    std::int32_t code = 0;
    BlockTypeFields fields{};
    std::int64_t offset = 0;
    std::optional<std::size_t> nameRow;  // row of dataBlockDict, none for a type without a name
    std::int32_t channel = 1;            // 2 for dataType >> 5 == 1 (second detector channel)
    std::int32_t kind = 0;               // dataType & 31: what a channel-2 type is (1 single channel, 2 interferogram)
    Side side = Side::none;
    bool is3D = false;
    std::optional<std::size_t> parameterBlock;  // its own, in WholeFile::parameterBlocks
    std::vector<std::size_t> sideBlocks;        // its side's other parameter blocks, in directory order
    AxisPlan x;                // from its own FXV, LXV, NPT
    std::int64_t npt = 0;      // values per spectrum (the y's row length)
    Values y;                  // 2D: npt values; 3D: series.records x npt, row-major
    // y holds what the block holds. False where `fault` stopped the read: y is then empty, but for
    // a spectrum cut short by the end of the file (pastEnd), which keeps the values there are (and
    // is true where there are any), as getOpusData gives them; and for a 3D block whose records end
    // early (pastEnd), where y and the series keep the whole records before the first that is cut
    // short (false: the walk runs on past the block's own bytes, and these may be another's).
    bool hasY = false;
    // The series' values and the grid's cube were left unread (WholeReadOptions): y and the grid's
    // values are empty, and all the rest is read, their counts and axes included.
    bool deferred = false;
    std::optional<MeasurementTime> time;  // from its own DAT and TIM
    std::optional<BlockFault> fault;
    std::optional<WholeSeries> series;     // 3D only
    std::optional<WholeGrid> grid;         // 3D only, where the geometry is known and fits
    std::optional<BlockFault> gridFault;   // why there is no grid, where geometry was there but did not fit
};

// A text block (the history): its text as textBlockText gives it, Windows-1252 bytes.
struct WholeText {
    std::size_t entry = 0;
    std::int32_t code = 0;
    std::int64_t offset = 0;
    std::string_view kind;  // "history" (extendType 13) or "text"
    std::vector<std::uint8_t> text;
    std::optional<BlockFault> fault;
};

struct WholeImage {
    std::size_t entry = 0;
    std::int32_t code = 0;
    std::int64_t offset = 0;
    MicroscopeImage image;
    std::vector<std::uint8_t> jpeg;  // the JPEG's bytes (FF D8 .. FF D9)
    std::optional<BlockFault> fault;
};

// An entry in none of the lists above (annotations, reports, unknown types), but for empty and
// directory entries.
struct WholeOther {
    std::size_t entry = 0;
    std::int32_t code = 0;
    BlockTypeFields fields{};
    std::int64_t offset = 0;
    BlockRole role = BlockRole::other;
    std::optional<BlockFault> fault;
};

struct WholeFile {
    std::int64_t size = 0;
    FileHeader header;
    std::vector<WholeEntry> entries;
    std::vector<WholeParameterBlock> parameterBlocks;
    std::vector<WholeDataBlock> data;
    std::vector<WholeText> texts;
    std::vector<WholeImage> images;
    std::vector<WholeOther> others;
    std::vector<ReadReport> directoryReports;  // failed reads of the header and the directory
};

// Files up to this size are read into memory in one read and parsed from there; larger ones are
// read block by block.
inline constexpr std::int64_t wholeFileInMemory = std::int64_t{8} << 20;

// Which values a read fills in. The values of a 3D block (its records and its grid's cube) are
// most of a map's file; the rest (directory, parameters, info records, positions, texts, image) is
// small. Trace maps are always read whole: their names and depth come from their values.
struct WholeReadOptions {
    enum class Values : std::uint8_t {
        all,       // every block's
        deferred,  // no 3D block's: each is left `deferred`
        one,       // only those of WholeFile::data[only]; every other 3D block is left `deferred`
    };
    std::int64_t inMemoryUpTo = wholeFileInMemory;
    Values values = Values::all;
    std::size_t only = 0;
    // `one` with records (first, end): the block's y holds only its records [first, end), cut at
    // the series' end, and its grid's cube is left unread (but a trace map's).
    std::optional<std::pair<std::int64_t, std::int64_t>> records;
};

// Reads everything a file holds. The source must begin with the magic number (notOpusFile
// otherwise, as the listing gives it) and be seekable. Every block that cannot be read keeps its
// place with a fault, and the rest are read. Errors of the whole read: notOpusFile; a negative
// offsetToDirectory (EINVAL, as the listing gives it); an I/O error of the first read; interrupted
// (and notSeekable) wherever they stop a read. A file of up to `inMemoryUpTo` bytes is read into
// memory first; the result is the same either way. Options other than `all` read the file block by
// block whatever its size.
Result<WholeFile> readWholeFile(const ByteSource& source, const WholeReadOptions& options = {});

}  // namespace korvex
