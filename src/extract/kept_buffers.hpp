// Large buffers that a thread keeps when they are given back, for its next ones of the same size.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace korvex {

// A buffer of at least `bytes`: one that this thread gave back earlier with the same size class
// (sizes rounded up to 64 KB), else new memory; null when there is none. Small sizes are plain
// allocations.
//
// Why: a fresh buffer of hundreds of kilobytes costs a page fault per 4 KB page wherever the
// allocator handed the last one back to the system, as it does for the values of a map or the x
// of a long spectrum read file after file. On this machine a fault costs about 3 us: reading one
// real file of 290 KB with its x took 450 us, 300 of them in 2 x 58 faults, and 90 us with the
// buffers kept; a Raman map of 2 MB spent a third of its read in faults.
void* takeBuffer(std::size_t bytes) noexcept;

// Gives back a buffer of takeBuffer(bytes), to be kept by this thread (up to 16 buffers and 8 MB
// a thread) or freed. Any thread may give back what another took.
void giveBuffer(void* buffer, std::size_t bytes) noexcept;

// The allocator of y: its memory comes from takeBuffer, and growing a vector leaves its new values
// unset, as every one of them is then read from the file (or the vector cleared); setting them
// first would only cost a pass over megabytes of a map.
template <typename T>
struct KeptBufferAllocator {
    using value_type = T;

    KeptBufferAllocator() = default;
    template <typename U>
    KeptBufferAllocator(const KeptBufferAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* buffer = takeBuffer(count * sizeof(T));
        if (buffer == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(buffer);
    }
    void deallocate(T* values, std::size_t count) noexcept { giveBuffer(values, count * sizeof(T)); }

    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const KeptBufferAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace korvex
