// The scrypt cost of the keys derived from a store's access and
// administrator codes.
#pragma once

#include <cstdint>

namespace corvsec::store {

// N = 2^log2_n, block size r, parallelism p. Stored with each wrapped key.
struct KdfCost {
    int log2_n = 15;
    std::uint32_t r = 8;
    std::uint32_t p = 1;
    friend constexpr bool operator==(const KdfCost &, const KdfCost &) = default;
};
inline constexpr KdfCost kDefaultKdfCost{};
// Cheap enough for tests and demonstrations; it makes guessing a stolen
// store's codes far easier and is never the default.
inline constexpr KdfCost kTestKdfCost{10, 8, 1};

}  // namespace corvsec::store
