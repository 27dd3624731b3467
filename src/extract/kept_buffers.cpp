// Large buffers that a thread keeps when they are given back, for its next ones of the same size.
#include "extract/kept_buffers.hpp"

#include <array>

namespace korvex {

namespace {

// Buffers of 64 KB and more are kept, grouped into size classes of 64 KB; keptAtMost caps each
// thread's kept bytes at 8 MB.
constexpr std::size_t sizeClass = std::size_t{64} << 10;
constexpr std::size_t keptAtMost = std::size_t{8} << 20;

// Rounds up to a whole class: 70,000 bytes gives (70,000 + 65,535) / 65,536 = 2 classes, so
// 131,072 bytes. Near SIZE_MAX the sum wraps and the result comes out smaller than `bytes`.
constexpr std::size_t roundedUp(std::size_t bytes) {
    return (bytes + (sizeClass - 1)) / sizeClass * sizeClass;
}

class Kept {
public:
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    // Sets `gone` so that buffers given back after this destructor runs are freed rather than kept
    // in a destroyed object.
    ~Kept() {
        for (std::size_t i = 0; i < count_; ++i) {
            ::operator delete(buffers_[i].memory);
        }
        count_ = 0;
        gone = true;
    }

    void* take(std::size_t rounded) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            if (buffers_[i].size == rounded) {
                void* memory = buffers_[i].memory;
                // Moves the last buffer into the taken slot, so buffers are not kept in order.
                buffers_[i] = buffers_[--count_];
                total_ -= rounded;
                return memory;
            }
        }
        return nullptr;
    }

    bool keep(void* memory, std::size_t rounded) noexcept {
        // Declines when all 16 slots are used or the buffer would pass the 8 MB total; the caller
        // then frees it.
        if (count_ == buffers_.size() || total_ + rounded > keptAtMost) {
            return false;
        }
        buffers_[count_++] = {memory, rounded};
        total_ += rounded;
        return true;
    }

    // Set when the thread's buffers are freed at its exit: what is given back after that is freed.
    static thread_local bool gone;

private:
    struct Buffer {
        void* memory = nullptr;
        std::size_t size = 0;
    };
    std::array<Buffer, 16> buffers_{};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
};

thread_local bool Kept::gone = false;

Kept& threadKept() {
    thread_local Kept kept;
    return kept;
}

}  // namespace

void* takeBuffer(std::size_t bytes) noexcept {
    if (bytes < sizeClass) {
        return ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
    }
    const std::size_t rounded = roundedUp(bytes);
    // Catches the wrap in roundedUp.
    if (rounded < bytes) {
        return nullptr;  // no such size
    }
    if (!Kept::gone) {
        if (void* memory = threadKept().take(rounded)) {
            return memory;
        }
    }
    return ::operator new(rounded, std::nothrow);
}

void giveBuffer(void* buffer, std::size_t bytes) noexcept {
    if (buffer == nullptr) {
        return;
    }
    // Rounds as takeBuffer did, so a buffer taken for 70,000 bytes serves any later request of
    // 65,537 to 131,072 bytes.
    if (bytes >= sizeClass && !Kept::gone && threadKept().keep(buffer, roundedUp(bytes))) {
        return;
    }
    ::operator delete(buffer);
}

}  // namespace korvex
