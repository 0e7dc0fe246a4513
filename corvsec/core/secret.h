// Byte buffers, and buffers for secrets: kept in locked memory that core
// files leave out, and wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace corvsec {

// Overwrites n bytes in a way the compiler may not remove.
void wipe(void *data, std::size_t size);

// Storage for secrets. It comes from OpenSSL's secure heap, set up on first
// use: pages locked in memory where the process may lock them, excluded from
// core dumps, between guard pages; OpenSSL keeps private keys it decodes
// there too. When that heap is full or cannot be made, the storage comes
// from the ordinary heap. Throws std::bad_alloc when there is none.
void *allocate_secret(std::size_t size);
// Wipes `size` bytes at `data` and releases them; nothing for null.
void release_secret(void *data, std::size_t size) noexcept;
// True when `data` lies in the secure heap.
bool in_secure_heap(const void *data) noexcept;

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T *>(allocate_secret(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept { release_secret(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t>;
// Key material, codes and plaintext: wiped when freed or reallocated.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Constant-time comparison of two equal-length views (false if lengths differ).
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace corvsec
