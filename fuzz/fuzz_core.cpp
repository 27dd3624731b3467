// Fuzz target of the parsing core: one input is one file, read from memory as the module reads a
// file object's bytes. It runs the core as the module's functions do, without Python (see
// core_calls.hpp): the magic test, the listing, and getOpusData's plans and reads for each listed
// block and for a few more requests, with arrays in place of the NumPy arrays the module makes;
// then the whole-file read of korvex_tools, whose result is checked against its own invariants.
//
// Which further request is made comes from the file itself: bytes 4 and 5, the start of
// versionNumber, which reading never uses. So every input is a plain file that the module's
// functions can be given as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "core_calls.hpp"
#include "extract/whole_file.hpp"

using namespace korvex;

namespace {

constexpr calls::ArrayLimits limits{std::int64_t{32} << 20, std::int64_t{64} << 10, 16};

// Drops what the calls return, but for one check: a source in memory never shrinks, so a spectrum
// reads every value it measured.
struct Discard {
    template <typename... Values>
    void operator()(std::string_view /*what*/, const Values&... /*values*/) {}

    void operator()(std::string_view /*what*/, const Result<std::size_t>& read, std::int64_t stored,
                    std::span<const float> /*values*/) {
        if (read.ok() && read.value() != static_cast<std::size_t>(stored)) {
            std::abort();
        }
    }
};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whether two runs of values hold the same bits (NaN equal to itself).
bool sameBits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// What the whole-file read promises whatever the file: every entry's index lies in its list and
// names it back; values are as many as their shapes say; a grid is its three lengths' product.
void checkWholeFile(const WholeFile& file) {
    for (std::size_t i = 0; i < file.entries.size(); ++i) {
        const WholeEntry& entry = file.entries[i];
        switch (entry.role) {
            case BlockRole::empty:
            case BlockRole::directory:
                require(!entry.index);
                break;
            case BlockRole::parameters:
                require(entry.index && *entry.index < file.parameterBlocks.size() &&
                        file.parameterBlocks[*entry.index].entry == i);
                break;
            case BlockRole::data:
                require(entry.index && *entry.index < file.data.size() && file.data[*entry.index].entry == i);
                break;
            case BlockRole::text:
                require(entry.index && *entry.index < file.texts.size() && file.texts[*entry.index].entry == i);
                break;
            case BlockRole::image:
                require(entry.index && *entry.index < file.images.size() && file.images[*entry.index].entry == i);
                break;
            case BlockRole::annotations:
            case BlockRole::report:
            case BlockRole::other:
                require(entry.index && *entry.index < file.others.size() && file.others[*entry.index].entry == i);
                break;
        }
    }
    for (const WholeDataBlock& block : file.data) {
        require(!block.parameterBlock || *block.parameterBlock < file.parameterBlocks.size());
        for (std::size_t side : block.sideBlocks) {
            require(side < file.parameterBlocks.size());
        }
        // A spectrum cut short by the end of the file holds the values it has.
        const bool cut = !block.series && block.fault && block.fault->kind == BlockFault::Kind::pastEnd;
        const std::int64_t rows = block.series ? block.series->records : 1;
        const std::int64_t values = cut ? block.fault->done : rows * block.npt;
        require(!block.hasY || static_cast<std::int64_t>(block.y.size()) == values);
        require(!cut || block.hasY == (block.fault->done > 0));
        require(block.is3D || !block.series);
        if (block.series) {
            for (const WholeSeries::InfoColumn& column : block.series->info) {
                require(static_cast<std::int64_t>(column.values.size()) == block.series->records);
            }
            require(!block.series->positions || block.series->positions->records == block.series->records);
        }
        if (block.grid) {
            const MapGeometry& g = block.grid->geometry;
            require(static_cast<std::int64_t>(block.grid->values.size()) == g.npy * g.npx * block.grid->depth);
        }
    }
    for (const WholeImage& image : file.images) {
        require(image.fault || image.jpeg.size() == image.image.jpegLength);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto open = [&]() -> Result<ByteSource> { return ByteSource::fromMemory({data, size}); };
    Discard sink;
    calls::runCalls(open, limits, sink);
    const auto whole = readWholeFile(ByteSource::fromMemory({data, size}));
    if (whole.ok()) {
        checkWholeFile(whole.value());
    }
    // A read that leaves the 3D values, and one that reads a single block's, agree with the whole
    // read on all they both read.
    WholeReadOptions options;
    options.values = WholeReadOptions::Values::deferred;
    const auto deferred = readWholeFile(ByteSource::fromMemory({data, size}), options);
    options.values = WholeReadOptions::Values::one;
    options.only = size % 4;
    const auto one = readWholeFile(ByteSource::fromMemory({data, size}), options);
    require(deferred.ok() == whole.ok() && one.ok() == whole.ok());
    if (whole.ok() && deferred.ok() && one.ok()) {
        const auto& all = whole.value().data;
        require(deferred.value().data.size() == all.size() && one.value().data.size() == all.size());
        for (std::size_t i = 0; i < all.size() && i < deferred.value().data.size() && i < one.value().data.size(); ++i) {
            const WholeDataBlock& left = deferred.value().data[i];
            const WholeDataBlock& chosen = one.value().data[i];
            require(!left.deferred || (left.y.empty() && !left.hasY && all[i].series && left.series &&
                                       left.series->records == all[i].series->records));
            require(chosen.deferred || (chosen.hasY == all[i].hasY && (!chosen.hasY || sameBits(chosen.y, all[i].y))));
            require(i != options.only || !chosen.deferred);
        }
    }
    // A range of one series' records is that part of the whole read's.
    options.records = std::pair<std::int64_t, std::int64_t>(1, 3);
    const auto part = readWholeFile(ByteSource::fromMemory({data, size}), options);
    require(part.ok() == whole.ok());
    if (whole.ok() && part.ok() && options.only < whole.value().data.size()) {
        const WholeDataBlock& all = whole.value().data[options.only];
        const WholeDataBlock& cut = part.value().data[options.only];
        if (all.hasY && all.series && cut.hasY) {
            const auto npt = static_cast<std::size_t>(all.npt);
            const std::size_t from = std::min(all.y.size(), npt);
            const std::size_t to = std::min(all.y.size(), 3 * npt);
            require(sameBits(cut.y, std::span<const float>(all.y).subspan(from, to - from)));
        }
    }
    return 0;
}
