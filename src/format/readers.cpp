// Primitive readers: fixed-width little-endian values, decoded with memcpy and bit_cast.
#include "format/readers.hpp"

#include "format/interruption.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace korvex {

namespace {

// Reads exactly N bytes at the cursor, or records the failure and returns false.
template <std::size_t N>
bool readExactly(Cursor& cursor, Reader reader, std::array<std::uint8_t, N>& bytes) {
    // Cursor::read returns fewer bytes only where the source ends, so a short count here means the
    // value runs past the end.
    auto got = cursor.read(bytes.data(), N);
    if (!got.ok()) {
        // A read that failed through interruption or a non-seekable source has already set
        // `interrupted` via stopOn, and such failures add no report.
        if (!cursor.interrupted) {
            cursor.reports.push_back({reader, got.error().systemError});
        }
        return false;
    }
    if (got.value() != N) {
        // A systemError of 0 marks a value cut short by the end of the source rather than an I/O
        // error.
        cursor.reports.push_back({reader, 0});
        return false;
    }
    return true;
}

}  // namespace

Result<std::size_t> Cursor::readOutsideWindow(std::uint8_t* into, std::size_t count) {
    if (interrupted) {
        return Error{stoppedBy};
    }
    // A request of a window's length or more goes straight to the source, since a window could not
    // hold it; the windows are left as they were.
    if (count >= windowCapacity) {
        auto got = source.readAt(position, into, count);
        if (got.ok()) {
            position += static_cast<std::int64_t>(got.value());
        }
        if (!got.ok()) {
            stopOn(got.error());
        }
        return got;
    }
    // A window serves the read when the position lies inside it or at its very end, and either
    // `count` bytes follow the position or the window reaches the source's end, where a short
    // answer is the right one.
    const auto holds = [&](const Window& window) {
        const std::size_t size = window.bytes().size();
        const std::int64_t intoWindow = position - window.start;
        return window.loaded && intoWindow >= 0 && static_cast<std::uint64_t>(intoWindow) <= size &&
               (count <= size - static_cast<std::size_t>(intoWindow) || window.toEnd);
    };
    const auto held = std::find_if(windows_.begin(), windows_.end(), holds);
    if (held != windows_.end()) {
        current_ = static_cast<std::size_t>(held - windows_.begin());
    } else {
        // Windows are replaced in turn: with four windows, replaced_ 3 wraps to 0.
        replaced_ = (replaced_ + 1) % windowCount;
        Window& window = windows_[replaced_];
        auto got = fill(window);
        if (!got.ok()) {
            // The failed window is emptied and marked unloaded, so no later read is served from
            // it.
            window.memory = nullptr;
            window.storage.clear();
            window.loaded = false;
            stopOn(got.error());
            return got.error();
        }
        // A window filled with, say, 100 of its 4096 bytes holds everything the source has from
        // `start` on.
        window.toEnd = got.value() < windowCapacity;
        window.start = position;
        window.loaded = true;
        current_ = replaced_;
    }
    const std::span<const std::uint8_t> bytes = windows_[current_].bytes();
    const auto start = static_cast<std::size_t>(position - windows_[current_].start);
    // Only a toEnd window can serve less: 100 bytes from start, position at byte 95, count 10
    // gives 5.
    const std::size_t served = std::min(count, bytes.size() - start);
    // With nothing to copy, `into` may be null, so memcpy is skipped.
    if (served != 0) {
        std::memcpy(into, bytes.data() + start, served);
    }
    position += static_cast<std::int64_t>(served);
    return served;
}

// Bytes already in memory are served where they are, not copied; a window of them counts as the
// read it stands for, so that a walk over memory is interrupted as one over a file.
Result<std::size_t> Cursor::fill(Window& window) const {
    const std::span<const std::uint8_t> memory = source.memory();
    // A position exactly at the memory's end makes a window of 0 bytes, which skips the
    // interruption check.
    if (!memory.empty() && position >= 0 && static_cast<std::uint64_t>(position) <= memory.size()) {
        const std::size_t size = std::min(windowCapacity, memory.size() - static_cast<std::size_t>(position));
        if (size != 0 && InterruptionScope::stopBefore(size)) {
            return Error::interruption();
        }
        window.memory = memory.data() + position;
        window.memorySize = size;
        return size;
    }
    window.memory = nullptr;
    // Sized to full capacity for the read, then shrunk to what the read actually returned.
    window.storage.resize(windowCapacity);
    auto got = source.readAt(position, window.storage.data(), windowCapacity);
    if (got.ok()) {
        window.storage.resize(got.value());
    }
    return got;
}

void Cursor::stopOn(const Error& error) {
    // Only these two kinds stop the cursor; a system error leaves later reads free to try again.
    if (error.kind == ErrorKind::interrupted || error.kind == ErrorKind::notSeekable) {
        interrupted = true;
        stoppedBy = error.kind;
    }
}

std::int32_t readInt(Cursor& cursor) {
    std::array<std::uint8_t, 4> bytes;
    if (!readExactly(cursor, Reader::readInt, bytes)) {
        return 0;
    }
    // bit_cast reads the unsigned value as two's complement: bytes FF FF FF FF give -1.
    return std::bit_cast<std::int32_t>(littleEndianAt<std::uint32_t>(bytes.data()));
}

std::int16_t readShort(Cursor& cursor) {
    std::array<std::uint8_t, 2> bytes;
    if (!readExactly(cursor, Reader::readShort, bytes)) {
        return 0;
    }
    return std::bit_cast<std::int16_t>(littleEndianAt<std::uint16_t>(bytes.data()));
}

double readDouble(Cursor& cursor) {
    std::array<std::uint8_t, 8> bytes;
    if (!readExactly(cursor, Reader::readDouble, bytes)) {
        return 0.0;
    }
    return std::bit_cast<double>(littleEndianAt<std::uint64_t>(bytes.data()));
}

}  // namespace korvex
