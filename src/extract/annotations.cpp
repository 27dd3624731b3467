// The container of annotation and bitmap blocks, its tables, the stage positions and the image.
#include "extract/annotations.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "extract/parameters.hpp"
#include "format/byte_source.hpp"
#include "format/checked.hpp"
#include "format/readers.hpp"

namespace korvex {

namespace {

constexpr std::int32_t typeInt32 = 4;
constexpr std::int32_t typeFloat32 = 5;
constexpr std::int32_t typeBlob = 9;
constexpr std::int32_t typeTextBase = 1000;

struct Records {
    ParameterList list;
    std::int64_t end = 0;  // the byte after the label "END"
};

// The records of the parameter block at `offset` of `bytes`, up to its "END". A block that runs
// past the end of `bytes`, even inside a value, is damaged.
Result<Records> recordsAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    const ByteSource source = ByteSource::fromMemory(bytes);
    Cursor cursor(source);
    ParameterList list;
    auto read = getParams(cursor, offset, list);
    if (cursor.interrupted) {
        return Error{cursor.stoppedBy};
    }
    if (!read.ok()) {
        if (read.error().kind == ErrorKind::unterminatedParameters) {
            return Error::damagedBlockAt(offset);
        }
        return read.error();
    }
    if (!cursor.reports.empty()) {
        return Error::damagedBlockAt(offset);
    }
    return Records{std::move(list), cursor.position};
}

bool labelIs(const ParameterRecord& record, std::string_view label) {
    const auto bytes = record.labelBytes();
    return bytes.size() == label.size() && std::equal(bytes.begin(), bytes.end(), label.begin());
}

const ParameterRecord* find(const ParameterList& list, std::string_view label) {
    for (const ParameterRecord& record : list.records) {
        if (labelIs(record, label)) {
            return &record;
        }
    }
    return nullptr;
}

std::optional<std::int64_t> integerOf(const ParameterList& list, std::string_view label) {
    const ParameterRecord* record = find(list, label);
    if (record == nullptr || record->type != ParameterType::integer) {
        return std::nullopt;
    }
    return record->integer;
}

std::optional<double> numberOf(const ParameterRecord& record) {
    switch (record.type) {
        case ParameterType::integer:
            return static_cast<double>(record.integer);
        case ParameterType::real:
            return record.real;
        case ParameterType::text:
            break;
    }
    return std::nullopt;
}

// The index of an indexed label such as F07 or S12 (a letter, then decimal digits) with that
// letter, or nullopt.
std::optional<std::int64_t> indexOf(const ParameterRecord& record, char letter) {
    const auto bytes = record.labelBytes();
    if (bytes.size() < 2 || bytes[0] != static_cast<std::uint8_t>(letter)) {
        return std::nullopt;
    }
    std::int64_t index = 0;
    for (std::uint8_t byte : bytes.subspan(1)) {
        if (byte < '0' || byte > '9') {
            return std::nullopt;
        }
        index = index * 10 + (byte - '0');
    }
    return index;
}

// The first part of a container: the bytes from F00 on, Z00 of them.
//
//   offset  size  field
//   0       12    three int32: 12, 2000, 1
//   12            parameter records up to "END": BID (the block's code), NRP (parts), SIZ, TIT,
//                 and for each part n: Enn (title), Fnn (its offset in the block), Znn (its length)
//   F00     Z00   the first part: a table
struct Part {
    std::int64_t start = 0;
    std::span<const std::uint8_t> bytes;  // the whole block up to the part's end
};

Result<Part> firstPart(std::span<const std::uint8_t> block) {
    // The three ints are the same in every container seen (annotation, bitmap and report blocks);
    // a block that starts otherwise is not one.
    if (block.size() < 12 || littleEndianAt<std::uint32_t>(block.data()) != 12 ||
        littleEndianAt<std::uint32_t>(block.data() + 4) != 2000 ||
        littleEndianAt<std::uint32_t>(block.data() + 8) != 1) {
        return Error::damagedBlockAt(0);
    }
    auto records = recordsAt(block, 12);
    if (!records.ok()) {
        return records.error();
    }
    const auto start = integerOf(records.value().list, "F00");
    if (!start || *start < records.value().end || static_cast<std::uint64_t>(*start) > block.size()) {
        return Error::damagedBlockAt(12);
    }
    std::int64_t end = static_cast<std::int64_t>(block.size());
    // The length of the part where the container gives it; real parts end a few bytes before
    // the block does (which is padded to whole words).
    if (const auto length = integerOf(records.value().list, "Z00")) {
        if (*length < 0 || *length > end - *start) {
            return Error::damagedBlockAt(12);
        }
        end = *start + *length;
    }
    return Part{*start, block.first(static_cast<std::size_t>(end))};
}

struct Column {
    std::int64_t offset = -1;  // in the row
    std::int64_t type = -1;
    std::span<const std::uint8_t> name;
};

// A table of a container part.
//
//   offset        size       field
//   0             SIZ        parameter records up to "END": NCO (columns), NLN (rows), SUB, SIZ
//                            (this header's size), SRC (a row's size), Fnn (column n's offset in a
//                            row), Tnn (its type: 4 int32, 5 float32, 9 blob, 1000 + n text of n
//                            bytes), Snn (its name); the bitmap's Hnn (a name) and Vnn (its value)
//   SIZ           NLN x SRC  the rows
struct Table {
    std::int64_t start = 0;  // the part's offset in the block
    ParameterList header;
    std::vector<Column> columns;
    std::int64_t rowsStart = 0;  // in the block
    std::int64_t rows = 0;
    std::int64_t rowSize = 0;

    std::span<const std::uint8_t> row(std::span<const std::uint8_t> block, std::int64_t index) const {
        return block.subspan(static_cast<std::size_t>(rowsStart + index * rowSize), static_cast<std::size_t>(rowSize));
    }
    const Column* column(std::string_view name) const {
        for (const Column& each : columns) {
            if (each.name.size() == name.size() && std::equal(each.name.begin(), each.name.end(), name.begin())) {
                return &each;
            }
        }
        return nullptr;
    }
};

// Bytes a column of this type takes in a row, or 0 where the type says no width (a blob).
std::int64_t widthOf(std::int64_t type) {
    if (type == typeInt32 || type == typeFloat32) {
        return 4;
    }
    if (type > typeTextBase) {
        return type - typeTextBase;
    }
    return 0;
}

Result<Table> tableOf(const Part& part) {
    auto header = recordsAt(part.bytes, part.start);
    if (!header.ok()) {
        return header.error();
    }
    Table table;
    table.start = part.start;
    table.header = std::move(header.value().list);
    const ParameterList& list = table.header;
    const std::int64_t recordsSize = header.value().end - part.start;
    const auto columns = integerOf(list, "NCO");
    const auto rows = integerOf(list, "NLN");
    const auto headerSize = integerOf(list, "SIZ");
    const auto rowSize = integerOf(list, "SRC");
    const std::int64_t partSize = static_cast<std::int64_t>(part.bytes.size()) - part.start;
    // Every column needs its records in the header: that bounds the columns by the header's size.
    if (!columns || !rows || !headerSize || !rowSize || *columns < 0 ||
        static_cast<std::uint64_t>(*columns) > list.records.size() || *rows < 0 || *rowSize < 0 ||
        *headerSize < recordsSize || *headerSize > partSize) {
        return Error::damagedBlockAt(part.start);
    }
    std::int64_t rowBytes = 0;
    if (!checkedMul(*rows, *rowSize, rowBytes) || rowBytes > partSize - *headerSize) {
        return Error::damagedBlockAt(part.start + *headerSize);
    }
    table.rowsStart = part.start + *headerSize;
    table.rows = *rows;
    table.rowSize = *rowSize;
    table.columns.resize(static_cast<std::size_t>(*columns));
    for (const ParameterRecord& record : list.records) {
        for (const char letter : {'F', 'T', 'S'}) {
            const auto index = indexOf(record, letter);
            if (!index || *index >= *columns) {
                continue;
            }
            Column& column = table.columns[static_cast<std::size_t>(*index)];
            if (letter == 'S' && record.type == ParameterType::text) {
                column.name = list.textOf(record);
            } else if (letter == 'F' && record.type == ParameterType::integer) {
                column.offset = record.integer;
            } else if (letter == 'T' && record.type == ParameterType::integer) {
                column.type = record.integer;
            }
        }
    }
    // A column with a width must lie inside the row; a blob runs to the next column or the row's end.
    for (const Column& column : table.columns) {
        if (column.offset < 0 || column.offset > table.rowSize || widthOf(column.type) > table.rowSize - column.offset) {
            return Error::damagedBlockAt(part.start);
        }
    }
    return table;
}

// The table of a container's first part.
Result<Table> firstTable(std::span<const std::uint8_t> block) {
    auto part = firstPart(block);
    if (!part.ok()) {
        return part.error();
    }
    return tableOf(part.value());
}

// The value of a numeric column in a row, which tableOf has checked holds it.
double numberAt(const Column& column, std::span<const std::uint8_t> row) {
    const std::uint8_t* at = row.data() + column.offset;
    if (column.type == typeInt32) {
        return static_cast<double>(static_cast<std::int32_t>(littleEndianAt<std::uint32_t>(at)));
    }
    return static_cast<double>(std::bit_cast<float>(littleEndianAt<std::uint32_t>(at)));
}

bool isNumeric(const Column* column) {
    return column != nullptr && (column->type == typeInt32 || column->type == typeFloat32);
}

}  // namespace

Result<StagePositions> stagePositions(std::span<const std::uint8_t> block, std::int64_t records) {
    auto read = firstTable(block);
    if (!read.ok()) {
        return read.error();
    }
    const Table& table = read.value();
    const Column* x = table.column("X");
    const Column* y = table.column("Y");
    const Column* z = table.column("Z");
    const Column* fileIndex = table.column("Fileindex");
    if (!isNumeric(x) || !isNumeric(y) || fileIndex == nullptr || fileIndex->type != typeInt32) {
        return Error::damagedBlockAt(table.start);
    }
    StagePositions positions;
    positions.records = records < 0 ? 0 : records;
    // Newer files add a Z column (the focus height, one value for a flat map).
    positions.hasZ = isNumeric(z);
    const std::int64_t width = positions.hasZ ? 3 : 2;
    std::int64_t count = 0;
    if (!checkedMul(positions.records, width, count) ||
        static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        return Error::noMemory();
    }
    positions.values.assign(static_cast<std::size_t>(count), std::numeric_limits<double>::quiet_NaN());
    std::vector<bool> placed(static_cast<std::size_t>(positions.records), false);
    for (std::int64_t i = 0; i < table.rows; ++i) {
        const auto row = table.row(block, i);
        // Rows of Fileindex 0 are labels and markers; k >= 1 is the k-th record of the series.
        const std::int32_t k = static_cast<std::int32_t>(littleEndianAt<std::uint32_t>(row.data() + fileIndex->offset));
        if (k < 1 || k > positions.records || placed[static_cast<std::size_t>(k - 1)]) {
            continue;
        }
        placed[static_cast<std::size_t>(k - 1)] = true;
        double* into = positions.values.data() + (k - 1) * width;
        into[0] = numberAt(*x, row);
        into[1] = numberAt(*y, row);
        if (positions.hasZ) {
            into[2] = numberAt(*z, row);
        }
    }
    return positions;
}

namespace {

// A bitmap header name without the colon and blanks that some files end it with ("Pos. X:" and
// "Pos. X" both occur).
std::span<const std::uint8_t> trimmedName(std::span<const std::uint8_t> name) {
    while (!name.empty() && (name.back() == ':' || name.back() == ' ')) {
        name = name.first(name.size() - 1);
    }
    return name;
}

// The value that the bitmap header gives the name `wanted` (its Hnn record) in its Vnn record.
std::optional<double> headerValue(const ParameterList& header, std::string_view wanted) {
    for (const ParameterRecord& name : header.records) {
        const auto index = indexOf(name, 'H');
        if (!index || name.type != ParameterType::text) {
            continue;
        }
        const auto text = trimmedName(header.textOf(name));
        if (text.size() != wanted.size() || !std::equal(text.begin(), text.end(), wanted.begin())) {
            continue;
        }
        for (const ParameterRecord& value : header.records) {
            if (indexOf(value, 'V') == index) {
                return numberOf(value);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int32_t> pixelsOf(std::optional<double> value) {
    if (!value || !(*value >= 0) || *value > std::numeric_limits<std::int32_t>::max() || std::trunc(*value) != *value) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

}  // namespace

// The blob of the bitmap table's only row: a 14-byte 'BM' file header and then a JPEG, whatever
// the header's bfOffBits says (54 in one real file, 14 in another).
Result<MicroscopeImage> microscopeImage(std::span<const std::uint8_t> block) {
    auto read = firstTable(block);
    if (!read.ok()) {
        return read.error();
    }
    const Table& table = read.value();
    const std::int64_t tableStart = table.start;
    const auto posX = headerValue(table.header, "Pos. X");
    const auto posY = headerValue(table.header, "Pos. Y");
    const auto pixelSizeX = headerValue(table.header, "PixelSizeX");
    const auto pixelSizeY = headerValue(table.header, "PixelSizeY");
    const auto width = pixelsOf(headerValue(table.header, "Size X"));
    const auto height = pixelsOf(headerValue(table.header, "Size Y"));
    const Column* blob = nullptr;
    for (const Column& column : table.columns) {
        if (column.type == typeBlob) {
            blob = &column;
            break;
        }
    }
    if (!posX || !posY || !pixelSizeX || !width || !height || blob == nullptr || table.rows < 1) {
        return Error::damagedBlockAt(tableStart);
    }
    std::int64_t blobEnd = table.rowSize;
    for (const Column& column : table.columns) {
        if (column.offset > blob->offset && column.offset < blobEnd) {
            blobEnd = column.offset;
        }
    }
    const auto bytes = table.row(block, 0).subspan(static_cast<std::size_t>(blob->offset),
                                                   static_cast<std::size_t>(blobEnd - blob->offset));
    constexpr std::size_t fileHeaderSize = 14;
    const std::int64_t blobStart = table.rowsStart + blob->offset;
    if (bytes.size() < fileHeaderSize + 5 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[fileHeaderSize] != 0xFF ||
        bytes[fileHeaderSize + 1] != 0xD8 || bytes[fileHeaderSize + 2] != 0xFF) {
        return Error::damagedBlockAt(blobStart);
    }
    // The JPEG ends with the last end-of-image marker in the blob.
    std::size_t end = bytes.size();
    while (end >= fileHeaderSize + 5 && !(bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9)) {
        --end;
    }
    if (end < fileHeaderSize + 5) {
        return Error::damagedBlockAt(blobStart);
    }
    MicroscopeImage image;
    image.jpegStart = static_cast<std::size_t>(blobStart) + fileHeaderSize;
    image.jpegLength = end - fileHeaderSize;
    image.pixelSize = *pixelSizeX;
    image.pixelSizeY = pixelSizeY.value_or(*pixelSizeX);
    // The header gives the corner in pixels of the stage; times the pixel size, it is in µm, in the
    // frame of the annotation table's points.
    image.x = *posX * image.pixelSize;
    image.y = *posY * image.pixelSizeY;
    image.width = *width;
    image.height = *height;
    return image;
}

}  // namespace korvex
