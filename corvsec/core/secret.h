// Byte buffers, and buffers whose storage is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvsec {

// Overwrites n bytes in a way the compiler may not remove.
void wipe(void *data, std::size_t size);

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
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
