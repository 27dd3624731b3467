// The whole-file read: one directory walk, every block read into plain values for the binding.
#include "extract/whole_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "extract/info_records.hpp"
#include "extract/text_blocks.hpp"
#include "extract/values.hpp"
#include "format/checked.hpp"
#include "format/directory.hpp"
#include "format/interruption.hpp"

namespace korvex {

std::string_view blockRoleName(BlockRole role) {
    switch (role) {
        case BlockRole::empty:
            return "empty";
        case BlockRole::directory:
            return "directory";
        case BlockRole::parameters:
            return "parameters";
        case BlockRole::data:
            return "data";
        case BlockRole::text:
            return "text";
        case BlockRole::annotations:
            return "annotations";
        case BlockRole::image:
            return "image";
        case BlockRole::report:
            return "report";
        case BlockRole::other:
            break;
    }
    return "other";
}

namespace {

constexpr std::int32_t directoryDataType = 13;
constexpr std::int32_t infoExtendType = 1;
constexpr std::int32_t annotationsExtendType = 11;
constexpr std::int32_t historyExtendType = 13;
constexpr std::int32_t imageExtendType = 20;
constexpr std::int32_t traceDataType = 7;
// The data parameter block of a data block has its code with this bit set (paramType 1).
constexpr std::int32_t dataParametersBit = 0x10;
// Bits 26-31 belong to no field. Real files set bit 30 (0x40000000) on some blocks and not on
// others, and one file holds the same triple twice, once with it and once without, each data block
// paired with the parameter block of its own bit: pairing goes by the whole code first.
constexpr std::int32_t fieldBits = 0x03FFFFFF;

// The most bytes of the in-memory buffer a thread keeps for its next file.
constexpr std::size_t keptBufferSize = std::size_t{4} << 20;

// The first two int32 of the container that annotation, bitmap and report blocks share.
constexpr std::int32_t containerFirst = 12;
constexpr std::int32_t containerSecond = 2000;

BlockFault faultOf(const Error& error) {
    BlockFault fault;
    fault.error = error;
    return fault;
}

BlockFault faultOfKind(BlockFault::Kind kind, std::string_view label = {}) {
    BlockFault fault;
    fault.kind = kind;
    fault.label = label;
    return fault;
}

// Errors that stop the whole read rather than one block: what was read is then no answer.
bool stopsRead(const Error& error) {
    return error.kind == ErrorKind::interrupted || error.kind == ErrorKind::notSeekable;
}

// The last record of `label` in `list`, if any.
const ParameterRecord* lastRecord(const ParameterList& list, std::string_view label) {
    const ParameterRecord* found = nullptr;
    for (const ParameterRecord& record : list.records) {
        const auto bytes = record.labelBytes();
        if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == label) {
            found = &record;
        }
    }
    return found;
}

std::optional<std::span<const std::uint8_t>> textValue(const ParameterList& list, std::string_view label) {
    const ParameterRecord* record = lastRecord(list, label);
    if (record == nullptr || record->type != ParameterType::text) {
        return std::nullopt;
    }
    return list.textOf(*record);
}

// A series' SRT column as seconds from the first record's start; none where there is no SRT or
// every record's is 0.
std::optional<std::vector<double>> recordTimesOf(const WholeSeries& series) {
    for (const WholeSeries::InfoColumn& column : series.info) {
        if (infoRecordFields[column.field].name != "SRT") {
            continue;
        }
        if (std::all_of(column.values.begin(), column.values.end(), [](double value) { return value == 0.0; })) {
            return std::nullopt;
        }
        std::vector<double> seconds(column.values.size());
        const double start = column.values.front();
        std::transform(column.values.begin(), column.values.end(), seconds.begin(),
                       [start](double value) { return (value - start) / 1000.0; });
        return seconds;
    }
    return std::nullopt;
}

class WholeReader {
public:
    WholeReader(const ByteSource& source, std::span<const std::uint8_t> image, const WholeReadOptions& options)
        : source_(source), image_(image), options_(options) {}

    Result<WholeFile> read();

private:
    // The bytes of `count` bytes at `offset` (fewer where the file ends): a view of the file's
    // image when it is in memory, else read into `scratch`. A failed read sets the fault.
    std::optional<std::span<const std::uint8_t>> bytesAt(std::int64_t offset, std::int64_t count,
                                                         std::vector<std::uint8_t>& scratch,
                                                         std::optional<BlockFault>& fault);
    // The bytes of a block: 4 x sizeInWords from its offset, cut at the end of the file (the rest
    // of the file where sizeInWords is not positive).
    std::optional<std::span<const std::uint8_t>> blockBytes(const WholeEntry& entry, std::vector<std::uint8_t>& scratch,
                                                            std::optional<BlockFault>& fault);
    // Records a fault's error as the one that stops the whole read, where it is such an error.
    void noteStop(const std::optional<BlockFault>& fault) {
        if (fault && fault->kind == BlockFault::Kind::error && stopsRead(fault->error) && !stop_) {
            stop_ = fault->error;
        }
    }

    BlockRole roleOf(const WholeEntry& entry, Cursor& cursor) const;
    bool hasContainer(std::int64_t offset, Cursor& cursor) const;
    void readParameterBlock(Cursor& cursor, std::size_t entry);
    void pairDataBlocks();
    void readDataBlock(WholeDataBlock& block);
    void readSpectrum(WholeDataBlock& block);
    // Whether a 3D block's values are read (else it is left deferred).
    bool readsValuesOf(const WholeDataBlock& block) const;
    void readSeries(WholeDataBlock& block, const ParameterList& parameters);
    void readGrid(WholeDataBlock& block, const ParameterList& parameters, const MapBlock& map, bool values);
    void readPositions();
    void readText(std::size_t entry);
    void readImage(std::size_t entry);

    const ByteSource& source_;
    std::span<const std::uint8_t> image_;
    const WholeReadOptions& options_;
    WholeFile file_;
    std::vector<std::int32_t> dataParameterCodes_;  // codes of the paramType 1 blocks, for roleOf
    std::optional<Error> stop_;
};

std::optional<std::span<const std::uint8_t>> WholeReader::bytesAt(std::int64_t offset, std::int64_t count,
                                                                  std::vector<std::uint8_t>& scratch,
                                                                  std::optional<BlockFault>& fault) {
    if (offset < 0) {
        fault = faultOf(Error::fromSystem(EINVAL));
        return std::nullopt;
    }
    const std::int64_t size = source_.size();
    const std::int64_t from = std::min(offset, size);
    const std::int64_t length = std::clamp<std::int64_t>(count, 0, size - from);
    if (!image_.empty() || size == 0) {
        return image_.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
    }
    scratch.resize(static_cast<std::size_t>(length));
    auto got = source_.readAt(from, scratch.data(), scratch.size());
    if (!got.ok()) {
        fault = faultOf(got.error());
        noteStop(fault);
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(scratch).first(got.value());
}

std::optional<std::span<const std::uint8_t>> WholeReader::blockBytes(const WholeEntry& entry,
                                                                     std::vector<std::uint8_t>& scratch,
                                                                     std::optional<BlockFault>& fault) {
    const std::int64_t count =
        entry.sizeInWords > 0 ? std::int64_t{entry.sizeInWords} * 4 : std::max<std::int64_t>(source_.size() - entry.offset, 0);
    return bytesAt(entry.offset, count, scratch, fault);
}

bool WholeReader::hasContainer(std::int64_t offset, Cursor& cursor) const {
    if (offset < 0) {
        return false;
    }
    const std::size_t before = cursor.reports.size();
    cursor.position = offset;
    const std::int32_t first = readInt(cursor);
    const std::int32_t second = readInt(cursor);
    cursor.reports.resize(before);  // a block too short for the signature is simply no container
    return first == containerFirst && second == containerSecond;
}

BlockRole WholeReader::roleOf(const WholeEntry& entry, Cursor& cursor) const {
    const BlockTypeFields& f = entry.fields;
    if ((entry.code & fieldBits) == 0) {
        return entry.code == 0 ? BlockRole::empty : BlockRole::other;
    }
    if (f.paramType == 0 && f.dataType == directoryDataType && f.complexType == 0 && f.sampleType == 0 &&
        f.derivType == 0 && f.extendType == 0) {
        return BlockRole::directory;
    }
    if (f.paramType != 0 || (f.dataType == 0 && f.extendType == infoExtendType)) {
        return BlockRole::parameters;
    }
    if (f.dataType == 0) {
        switch (f.extendType) {
            case historyExtendType:
                return BlockRole::text;
            case annotationsExtendType:
                return BlockRole::annotations;
            case imageExtendType:
                return BlockRole::image;
            default:
                break;
        }
        return hasContainer(entry.offset, cursor) ? BlockRole::report : BlockRole::other;
    }
    if (f.extendType == 0 || f.extendType == extendType3D) {
        return BlockRole::data;
    }
    // Reports carry a dataType too (AB under extendType 12, 14 or 45), but no parameter block.
    const std::int32_t own = (entry.code | dataParametersBit) & fieldBits;
    const bool paired = std::any_of(dataParameterCodes_.begin(), dataParameterCodes_.end(),
                                    [&](std::int32_t code) { return (code & fieldBits) == own; });
    if (paired) {
        return BlockRole::data;
    }
    return hasContainer(entry.offset, cursor) ? BlockRole::report : BlockRole::other;
}

void WholeReader::readParameterBlock(Cursor& cursor, std::size_t entry) {
    const WholeEntry& e = file_.entries[entry];
    WholeParameterBlock block;
    block.entry = entry;
    block.code = e.code;
    block.offset = e.offset;
    block.paramType = e.fields.paramType;
    block.kind = e.fields.paramType == 0 ? std::string_view("info") : parameterBlockKind(e.fields.paramType);
    block.side = sideOf(e.fields.sampleType);
    // Room for the records the block's size can hold at 12 bytes each (a label, its type and size,
    // and a 4-byte value), so that the list does not grow record by record; within bounds, as the
    // size is only what the directory claims.
    block.parameters.records.reserve(static_cast<std::size_t>(std::clamp(e.sizeInWords / 3, 8, 256)));
    const std::size_t before = cursor.reports.size();
    auto read = getParams(cursor, e.offset, block.parameters);
    block.reports.assign(cursor.reports.begin() + static_cast<std::ptrdiff_t>(before), cursor.reports.end());
    cursor.reports.resize(before);
    if (cursor.interrupted) {
        stop_ = Error{cursor.stoppedBy};
    } else if (!read.ok()) {
        block.fault = faultOf(read.error());
    }
    file_.entries[entry].index = file_.parameterBlocks.size();
    file_.parameterBlocks.push_back(std::move(block));
}

// A data block's own parameter block is the data parameter block whose code is exactly the data
// block's code | 0x10: the n-th data block of a code takes the n-th such block, in directory order
// (real files store the parameter blocks anywhere, often all of them last). A data block left
// without one then takes an unclaimed block whose code differs from that only in bits 26-31.
//
// Sides: a reference-side data block (sampleType 2) gets the parameter blocks of sampleType 2 (and
// 3, both sides); every other one, the blocks of sampleType 0, 1 and 3. Real files mark the sample
// side's instrument, optics, acquisition and FT blocks with sampleType 0 and the reference side's
// with 2, and an AB or RAM block (sampleType 3) is computed from the sample side's measurement: it
// gets those of sampleType 0, never the reference side's.
void WholeReader::pairDataBlocks() {
    std::vector<bool> claimed(file_.parameterBlocks.size(), false);
    auto pair = [&](bool exact) {
        for (WholeDataBlock& block : file_.data) {
            if (block.parameterBlock) {
                continue;
            }
            const std::int32_t own = block.code | dataParametersBit;
            for (std::size_t i = 0; i < file_.parameterBlocks.size(); ++i) {
                const WholeParameterBlock& candidate = file_.parameterBlocks[i];
                const bool matches = exact ? candidate.code == own
                                           : (candidate.code & fieldBits) == (own & fieldBits);
                if (!claimed[i] && candidate.paramType == dataParametersParamType && matches) {
                    claimed[i] = true;
                    block.parameterBlock = i;
                    break;
                }
            }
        }
    };
    pair(true);
    pair(false);
    for (WholeDataBlock& block : file_.data) {
        const bool reference = block.side == Side::reference;
        for (std::size_t i = 0; i < file_.parameterBlocks.size(); ++i) {
            const WholeParameterBlock& candidate = file_.parameterBlocks[i];
            if (candidate.paramType == dataParametersParamType) {
                continue;
            }
            const std::int32_t sampleType = file_.entries[candidate.entry].fields.sampleType;
            if (sampleType == 3 || (reference ? sampleType == 2 : sampleType != 2)) {
                block.sideBlocks.push_back(i);
            }
        }
    }
}

void WholeReader::readSpectrum(WholeDataBlock& block) {
    if (block.offset < 0) {
        block.fault = faultOf(Error::fromSystem(EINVAL));
        return;
    }
    // A spectrum cut short by the end of the file keeps the values it holds, with its fault.
    const std::int64_t stored = storedValueCount(source_, block.offset, block.npt);
    block.y.resize(static_cast<std::size_t>(stored));
    auto got = readValues(source_, block.offset, block.y);
    if (!got.ok()) {
        block.fault = faultOf(got.error());
        noteStop(block.fault);
        block.y.clear();
        return;
    }
    const auto done = static_cast<std::int64_t>(got.value());  // fewer where the file shrank since it was measured
    block.y.resize(static_cast<std::size_t>(done));
    if (done < block.npt) {
        BlockFault fault = faultOfKind(BlockFault::Kind::pastEnd, "NPT");
        fault.count = block.npt;
        fault.done = done;
        block.fault = fault;
    }
    block.hasY = done == block.npt || done > 0;
}

bool WholeReader::readsValuesOf(const WholeDataBlock& block) const {
    switch (options_.values) {
        case WholeReadOptions::Values::all:
            return true;
        case WholeReadOptions::Values::deferred:
            break;
        case WholeReadOptions::Values::one:
            if (options_.only < file_.data.size() && &block == &file_.data[options_.only]) {
                return true;
            }
            break;
    }
    return block.fields.dataType == traceDataType;
}

void WholeReader::readSeries(WholeDataBlock& block, const ParameterList& parameters) {
    const bool values = readsValuesOf(block);
    Cursor cursor(source_);
    auto map = readMapBlock(cursor, block.offset);
    if (cursor.interrupted) {
        stop_ = Error{cursor.stoppedBy};
        return;
    }
    if (!map.ok()) {
        block.fault = faultOf(map.error());
        return;
    }
    WholeSeries& series = block.series.emplace();
    series.header = map.value().header;
    series.storeTable = map.value().storeTable;
    const std::int64_t npt = block.npt;
    const std::int32_t infoSize = series.header.infoSize;

    // The walk first, reading nothing: whole records only, each run of them standing for as many
    // as the file holds, so that the count below is backed by the file's bytes.
    auto walk = RecordWalk::start(source_, map.value(), npt);
    if (!walk.ok()) {
        block.fault = faultOf(walk.error());
        return;
    }
    std::vector<StoredRecord> runs;
    std::int64_t records = 0;
    for (;;) {
        auto next = walk.value().next();
        if (!next.ok()) {
            block.fault = faultOf(next.error());
            noteStop(block.fault);
            break;
        }
        if (!next.value()) {
            break;
        }
        const StoredRecord& record = *next.value();
        const bool whole = record.stride > 0 && record.values == npt && !record.infoRefused && infoSize >= 0 &&
                           record.infoLength == infoSize;
        if (!whole) {
            BlockFault fault = faultOfKind(BlockFault::Kind::pastEnd);
            fault.count = -1;
            fault.done = records;
            block.fault = fault;
            break;
        }
        runs.push_back(record);
        records += record.recordCount;
    }
    if (stop_) {
        return;
    }
    std::int64_t valueCount = 0;
    if (!checkedMul(records, npt, valueCount)) {
        block.fault = faultOf(Error::noMemory());
        return;
    }
    series.records = records;
    // The records whose values are read: all, or the range asked for.
    std::int64_t first = 0;
    std::int64_t end = records;
    const bool traces = block.fields.dataType == traceDataType;
    const bool range = values && options_.records && options_.values == WholeReadOptions::Values::one &&
                       options_.only < file_.data.size() && &block == &file_.data[options_.only];
    if (range) {
        first = std::clamp<std::int64_t>(options_.records->first, 0, records);
        end = std::clamp<std::int64_t>(options_.records->second, first, records);
        valueCount = (end - first) * npt;
    }
    if (values) {
        block.y.resize(static_cast<std::size_t>(valueCount));
    }
    std::vector<const InfoRecordField*> held;
    for (const InfoRecordField& field : infoRecordFields) {
        if (infoHolds(field, infoSize)) {
            series.info.push_back({static_cast<std::size_t>(&field - infoRecordFields.data()), {}});
            series.info.back().values.resize(static_cast<std::size_t>(records));
            held.push_back(&field);
        }
    }
    std::vector<std::uint8_t> scratch;
    std::int64_t k = 0;
    for (const StoredRecord& run : runs) {
        for (std::int64_t j = 0; j < run.recordCount; ++j, ++k) {
            // A deferred block's info records are read, and its values left.
            if (values && k >= first && k < end) {
                const std::span<float> into = std::span<float>(block.y).subspan(
                    static_cast<std::size_t>((k - first) * npt), static_cast<std::size_t>(npt));
                auto got = readValues(source_, run.valuesOf(j), into);
                if (!got.ok() || static_cast<std::int64_t>(got.value()) != npt) {
                    block.fault = got.ok() ? faultOfKind(BlockFault::Kind::pastEnd) : faultOf(got.error());
                    noteStop(block.fault);
                    block.y.clear();
                    series.info.clear();
                    series.traceNames.clear();
                    return;
                }
            }
            if (held.empty() && !traces) {
                continue;
            }
            std::optional<BlockFault> fault;
            const auto info = bytesAt(run.infoOf(j), infoSize, scratch, fault);
            if (!info) {
                block.fault = fault;
                block.y.clear();
                series.info.clear();
                series.traceNames.clear();
                return;
            }
            for (std::size_t c = 0; c < held.size(); ++c) {
                series.info[c].values[static_cast<std::size_t>(k)] = infoFieldValue(*held[c], *info);
            }
            if (traces) {
                const auto name = info->size() > static_cast<std::size_t>(traceNameAt)
                                      ? traceDisplayName(info->subspan(static_cast<std::size_t>(traceNameAt)))
                                      : std::span<const std::uint8_t>();
                series.traceNames.emplace_back(name.begin(), name.end());
            }
        }
    }
    block.hasY = !block.fault && values;
    block.deferred = !block.fault && !values;
    series.recordTimes = recordTimesOf(series);
    // A trace map's grid is read whole all the same: its depth comes from its values.
    readGrid(block, parameters, map.value(), values && (traces || !range));
}

void WholeReader::readGrid(WholeDataBlock& block, const ParameterList& parameters, const MapBlock& map,
                           bool values) {
    std::array<std::optional<ParameterValue>, geometryLabels.size()> geometry;
    for (std::size_t i = 0; i < geometryLabels.size(); ++i) {
        geometry[i] = valueOf(parameters, geometryLabels[i]);
    }
    constexpr std::size_t aox = 0, aoy = 1, ddx = 2, ddy = 3, npx = 4, npy = 5;
    static_assert(geometryLabels[aox] == "AOX" && geometryLabels[aoy] == "AOY" && geometryLabels[ddx] == "DDX" &&
                  geometryLabels[ddy] == "DDY" && geometryLabels[npx] == "NPX" && geometryLabels[npy] == "NPY");
    // A derived map whose own NPX or NPY is 0 (or absent) takes the whole geometry from the
    // underived data of its kind: the last data parameter block of the same type fields with
    // derivType 0, as getOpusData takes it.
    const auto zero = [](const std::optional<ParameterValue>& value) { return !value || value->equalsZero(); };
    if (block.fields.derivType != 0 && (zero(geometry[npx]) || zero(geometry[npy]))) {
        const WholeParameterBlock* underived = nullptr;
        for (const WholeParameterBlock& candidate : file_.parameterBlocks) {
            const BlockTypeFields& f = file_.entries[candidate.entry].fields;
            if (candidate.paramType == dataParametersParamType && f.derivType == 0 &&
                f.dataType == block.fields.dataType && f.extendType == block.fields.extendType &&
                (block.nameRow ? namesBlock(dataBlockDict[*block.nameRow], f) : f.sampleType == block.fields.sampleType)) {
                underived = &candidate;
            }
        }
        if (underived == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < geometryLabels.size(); ++i) {
            geometry[i] = valueOf(underived->parameters, geometryLabels[i]);
        }
    }
    if (std::any_of(geometry.begin(), geometry.end(), [](const auto& value) { return !value; })) {
        return;  // no geometry: the series is all there is
    }
    const std::int64_t fileSize = source_.size();
    const std::array<std::string_view, 2> countLabels = {"NPX", "NPY"};
    if (auto past = firstCountPastFile(countLabels, std::array{*geometry[npx], *geometry[npy]}, fileSize)) {
        BlockFault fault = faultOfKind(BlockFault::Kind::countPastFile, past->label);
        fault.count = past->count;
        fault.fileSize = past->fileSize;
        block.gridFault = fault;
        return;
    }
    WholeGrid grid;
    grid.mapX = planMapAxis(*geometry[aox], *geometry[ddx], *geometry[npx]);
    grid.mapY = planMapAxis(*geometry[aoy], *geometry[ddy], *geometry[npy]);
    const auto columns = grid.mapX.length();
    const auto rows = grid.mapY.length();
    if (!columns || !rows) {
        return;
    }
    grid.geometry = MapGeometry{block.npt, *columns, *rows};
    grid.traces = block.fields.dataType == traceDataType;
    // A grid of more cells than the file has bytes would be zeros bought by a damaged count.
    std::int64_t cells = 0;
    if (!checkedMul(*columns, *rows, cells) || cells > fileSize) {
        BlockFault fault = faultOfKind(BlockFault::Kind::countPastFile, "NPY");
        fault.count = cells > 0 ? cells : fileSize + 1;
        fault.fileSize = fileSize;
        block.gridFault = fault;
        return;
    }
    if (grid.traces) {
        std::vector<ReadReport> reports;
        auto planned = planTraceMaps(source_, block.offset, grid.geometry, reports);
        if (!planned.ok()) {
            block.gridFault = faultOf(planned.error());
            noteStop(block.gridFault);
            return;
        }
        grid.depth = planned.value().traces();
        if (planned.value().stacks()) {
            std::int64_t total = 0;
            if (!checkedMul(cells, grid.depth, total)) {
                return;
            }
            grid.values.resize(static_cast<std::size_t>(total));
        }
        TraceNames names;
        const TraceMapsEnd end = readTraceMaps(source_, planned.value(), grid.geometry, grid.values, names);
        switch (end.kind) {
            case TraceMapsEnd::Kind::stacked:
                break;
            case TraceMapsEnd::Kind::error:
                block.gridFault = faultOf(*end.error);
                noteStop(block.gridFault);
                return;
            case TraceMapsEnd::Kind::wrongCount: {
                BlockFault fault = faultOfKind(BlockFault::Kind::wrongCount);
                fault.count = end.values;
                block.gridFault = fault;
                return;
            }
            case TraceMapsEnd::Kind::shortRecord:
            case TraceMapsEnd::Kind::nothingToStack: {
                BlockFault fault = faultOfKind(BlockFault::Kind::pastEnd);
                fault.done = end.record;
                block.gridFault = fault;
                return;
            }
        }
        block.grid = std::move(grid);
        return;
    }
    grid.depth = block.npt;
    std::int64_t total = 0;
    if (!checkedMul(cells, block.npt, total) || total > fileSize) {
        BlockFault fault = faultOfKind(BlockFault::Kind::countPastFile, "NPT");
        fault.count = block.npt;
        fault.fileSize = fileSize;
        block.gridFault = fault;
        return;
    }
    if (!values) {
        grid.deferred = true;
        block.grid = std::move(grid);
        return;
    }
    grid.values.assign(static_cast<std::size_t>(total), 0.0f);
    auto filled = fillCube(source_, map, grid.geometry, grid.values);
    if (!filled.ok()) {
        block.gridFault = faultOf(filled.error());
        noteStop(block.gridFault);
        return;
    }
    switch (filled.value().stop) {
        case MapStop::none:
            block.grid = std::move(grid);
            return;
        case MapStop::zeroColumns:
        case MapStop::beyondGrid:
        case MapStop::wrongCount: {
            BlockFault fault = faultOfKind(BlockFault::Kind::beyondGrid);
            fault.done = filled.value().record;
            block.gridFault = fault;
            return;
        }
        case MapStop::shortRecord: {
            BlockFault fault = faultOfKind(BlockFault::Kind::pastEnd);
            fault.done = filled.value().record;
            block.gridFault = fault;
            return;
        }
    }
}

void WholeReader::readDataBlock(WholeDataBlock& block) {
    if (!block.parameterBlock) {
        block.fault = faultOfKind(BlockFault::Kind::noParameterBlock, "NPT");
        return;
    }
    const ParameterList& parameters = file_.parameterBlocks[*block.parameterBlock].parameters;
    const auto dat = textValue(parameters, "DAT");
    const auto tim = textValue(parameters, "TIM");
    if (dat && tim) {
        block.time = parseMeasurementTime(*dat, *tim);
    }
    const auto npt = valueOf(parameters, "NPT");
    const auto fxv = valueOf(parameters, "FXV");
    const auto lxv = valueOf(parameters, "LXV");
    const std::string_view missing = !npt ? "NPT" : !fxv ? "FXV" : !lxv ? "LXV" : "";
    if (!missing.empty()) {
        block.fault = faultOfKind(BlockFault::Kind::missingLabel, missing);
        return;
    }
    if (auto past = firstCountPastFile(std::array<std::string_view, 1>{"NPT"}, std::array{*npt}, source_.size())) {
        BlockFault fault = faultOfKind(BlockFault::Kind::countPastFile, "NPT");
        fault.count = past->count;
        fault.fileSize = past->fileSize;
        block.fault = fault;
        return;
    }
    block.x = planAxis(*fxv, *lxv, *npt);
    const auto length = block.x.length();
    if (!length) {
        block.fault = faultOfKind(BlockFault::Kind::notAnAxis, "NPT");
        return;
    }
    block.npt = *length;
    if (block.is3D) {
        readSeries(block, parameters);
    } else {
        readSpectrum(block);
    }
}

void WholeReader::readPositions() {
    const auto annotations = std::find_if(file_.entries.begin(), file_.entries.end(),
                                          [](const WholeEntry& entry) { return entry.role == BlockRole::annotations; });
    if (annotations == file_.entries.end()) {
        return;
    }
    std::vector<std::uint8_t> scratch;
    std::optional<BlockFault> fault;
    const auto bytes = blockBytes(*annotations, scratch, fault);
    if (!bytes) {
        file_.others[*annotations->index].fault = fault;
    }
    for (WholeDataBlock& block : file_.data) {
        if (!block.series || stop_) {
            continue;
        }
        if (!bytes) {
            block.series->positionsFault = fault;
            continue;
        }
        // A map's blocks mostly have one number of records: the table is read once for each number.
        const WholeSeries* same = nullptr;
        for (const WholeDataBlock& earlier : file_.data) {
            if (&earlier == &block) {
                break;
            }
            if (earlier.series && earlier.series->records == block.series->records) {
                same = &*earlier.series;
                break;
            }
        }
        if (same != nullptr) {
            block.series->positions = same->positions;
            block.series->positionsFault = same->positionsFault;
            continue;
        }
        auto positions = stagePositions(*bytes, block.series->records);
        if (positions.ok()) {
            block.series->positions = std::move(positions).value();
        } else {
            block.series->positionsFault = faultOf(positions.error());
        }
    }
}

void WholeReader::readText(std::size_t entry) {
    const WholeEntry& e = file_.entries[entry];
    WholeText text;
    text.entry = entry;
    text.code = e.code;
    text.offset = e.offset;
    text.kind = e.fields.extendType == historyExtendType ? "history" : "text";
    std::vector<std::uint8_t> scratch;
    if (const auto bytes = blockBytes(e, scratch, text.fault)) {
        text.text = textBlockText(*bytes);
    }
    file_.entries[entry].index = file_.texts.size();
    file_.texts.push_back(std::move(text));
}

void WholeReader::readImage(std::size_t entry) {
    const WholeEntry& e = file_.entries[entry];
    WholeImage image;
    image.entry = entry;
    image.code = e.code;
    image.offset = e.offset;
    std::vector<std::uint8_t> scratch;
    if (const auto bytes = blockBytes(e, scratch, image.fault)) {
        auto decoded = microscopeImage(*bytes);
        if (!decoded.ok()) {
            image.fault = faultOf(decoded.error());
        } else if (decoded.value().jpegStart > bytes->size() ||
                   decoded.value().jpegLength > bytes->size() - decoded.value().jpegStart) {
            image.fault = faultOf(Error::damagedBlockAt(static_cast<std::int64_t>(decoded.value().jpegStart)));
        } else {
            image.image = decoded.value();
            const auto jpeg = bytes->subspan(image.image.jpegStart, image.image.jpegLength);
            image.jpeg.assign(jpeg.begin(), jpeg.end());
        }
    }
    file_.entries[entry].index = file_.images.size();
    file_.images.push_back(std::move(image));
}

Result<WholeFile> WholeReader::read() {
    file_.size = source_.size();
    Cursor cursor(source_);
    file_.header = readFileHeader(cursor);
    auto walk = DirectoryWalk::start(cursor, file_.header);
    if (!walk.ok()) {
        return walk.error();
    }
    while (const auto entry = walk.value().next()) {
        const BlockTypeFields fields = decodeBlockType(entry->blockType);
        file_.entries.push_back({entry->blockType, fields, entry->sizeInWords, entry->byteOffset, BlockRole::other, {}});
        if (fields.paramType == dataParametersParamType) {
            dataParameterCodes_.push_back(entry->blockType);
        }
    }
    if (cursor.interrupted) {
        return Error{cursor.stoppedBy};
    }
    file_.directoryReports = std::move(cursor.reports);
    cursor.reports.clear();

    // Roles, and the parameter blocks read in directory order, before any data block needs them.
    for (std::size_t i = 0; i < file_.entries.size(); ++i) {
        if (InterruptionScope::stopAtStep()) {
            return Error::interruption();
        }
        WholeEntry& entry = file_.entries[i];
        entry.role = roleOf(entry, cursor);
        if (entry.role == BlockRole::parameters) {
            readParameterBlock(cursor, i);
        }
        if (stop_) {
            return *stop_;
        }
    }
    if (cursor.interrupted) {  // a container's signature read, which keeps no report
        return Error{cursor.stoppedBy};
    }
    for (std::size_t i = 0; i < file_.entries.size(); ++i) {
        WholeEntry& entry = file_.entries[i];
        switch (entry.role) {
            case BlockRole::data: {
                WholeDataBlock block;
                block.entry = i;
                block.code = entry.code;
                block.fields = entry.fields;
                block.offset = entry.offset;
                block.nameRow = dataBlockIndex(entry.fields);
                block.channel = (entry.fields.dataType >> 5) == 1 ? 2 : 1;
                block.kind = entry.fields.dataType & 31;
                block.side = sideOf(entry.fields.sampleType);
                block.is3D = entry.fields.extendType == extendType3D;
                entry.index = file_.data.size();
                file_.data.push_back(std::move(block));
                break;
            }
            case BlockRole::text:
                readText(i);
                break;
            case BlockRole::image:
                readImage(i);
                break;
            case BlockRole::annotations:
            case BlockRole::report:
            case BlockRole::other:
                entry.index = file_.others.size();
                file_.others.push_back({i, entry.code, entry.fields, entry.offset, entry.role, {}});
                break;
            case BlockRole::empty:
            case BlockRole::directory:
            case BlockRole::parameters:
                break;
        }
        if (stop_) {
            return *stop_;
        }
    }
    pairDataBlocks();
    for (WholeDataBlock& block : file_.data) {
        readDataBlock(block);
        if (stop_) {
            return *stop_;
        }
    }
    readPositions();
    if (stop_) {
        return *stop_;
    }
    return std::move(file_);
}

}  // namespace

Result<WholeFile> readWholeFile(const ByteSource& source, const WholeReadOptions& options) {
    std::uint8_t magic[4] = {};
    auto head = source.readAt(0, magic, sizeof magic);
    if (!head.ok()) {
        return head.error();
    }
    if (head.value() != sizeof magic) {
        return Error::shortReadOf(4);
    }
    if (!isMagic(magic)) {
        return Error::notOpus();
    }
    if (source.size() > options.inMemoryUpTo || options.values != WholeReadOptions::Values::all) {
        return WholeReader(source, {}, options).read();
    }
    // A small file is read in one read and parsed from memory. The buffer is kept for the thread's
    // next file, up to a size: a fresh one each time costs more in page faults than the read itself.
    thread_local std::unique_ptr<std::uint8_t[]> kept;
    thread_local std::size_t keptSize = 0;
    const auto size = static_cast<std::size_t>(source.size());
    std::unique_ptr<std::uint8_t[]> image = size <= keptSize ? std::move(kept) : nullptr;
    std::size_t capacity = size <= keptSize ? keptSize : size;
    keptSize = 0;
    if (!image) {
        image.reset(new (std::nothrow) std::uint8_t[capacity]);
        if (!image) {
            return Error::noMemory();
        }
    }
    auto got = source.readAt(0, image.get(), size);
    Result<WholeFile> read = got.ok() ? Result<WholeFile>(Error::noMemory()) : Result<WholeFile>(got.error());
    if (got.ok()) {
        const std::span<const std::uint8_t> bytes(image.get(), got.value());
        const ByteSource memory = ByteSource::fromMemory(bytes);
        read = WholeReader(memory, bytes, options).read();
    }
    if (capacity <= keptBufferSize) {
        kept = std::move(image);
        keptSize = capacity;
    }
    return read;
}

}  // namespace korvex
