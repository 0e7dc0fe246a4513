// Byte buffers, and the one holder of secret bytes: storage from
// allocate_secret (the secure heap: locked where the process may lock pages,
// left out of core files), wiped before it is released. SecretBytes is that
// storage as a growable buffer, SecretScratch as a fixed one sized to a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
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
// Wipes `size` bytes at `data` and releases them to the heap they came
// from; nothing for null.
void release_secret(void *data, std::size_t size) noexcept;
// True when secrets go to the secure heap: always, unless it cannot be made
// or the library is built for the address sanitizer (which then watches
// secret buffers for overflows like any other).
bool secrets_use_secure_heap() noexcept;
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

// Scratch storage for secret bytes, sized to the call, not zero-filled.
// More than kInlineSize bytes come from allocate_secret, and are wiped whole
// on release. Up to kInlineSize bytes lie within the object itself, for
// speed, as most calls are small: that is ordinary memory (the caller's stack
// frame, mostly), neither locked nor left out of core files, and on release
// only the part the caller marked as used is wiped.
class SecretScratch {
public:
    static constexpr std::size_t kInlineSize = 1024;

    explicit SecretScratch(std::size_t size)
        : heap_(size > kInlineSize ? static_cast<std::uint8_t *>(allocate_secret(size)) : nullptr), size_(size) {}
    ~SecretScratch() {
        if (heap_ != nullptr) release_secret(heap_, size_);
        else wipe(inline_, used_);
    }
    SecretScratch(const SecretScratch &) = delete;
    SecretScratch &operator=(const SecretScratch &) = delete;

    std::uint8_t *data() { return heap_ != nullptr ? heap_ : inline_; }
    std::size_t size() const { return size_; }
    // Records that the first `size` bytes held data.
    void mark_used(std::size_t size) {
        if (size > used_) used_ = size;
    }

private:
    std::uint8_t *heap_;
    std::size_t size_;
    std::size_t used_ = 0;
    std::uint8_t inline_[kInlineSize];
};

using Bytes = std::vector<std::uint8_t>;
// Key material, codes and plaintext: wiped when freed or reallocated.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// The bytes as characters (a code or passphrase handed to a text interface),
// without a copy.
inline std::string_view as_text(ByteView bytes) {
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Constant-time comparison of two equal-length views (false if lengths differ).
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace corvsec
