// scrypt (RFC 7914), from the library's own OpenSSL context: keys derived
// from codes and passphrases.
#pragma once

#include <cstdint>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

// scrypt cost: N = 2^log2_n, block size r, parallelism p. The defaults are
// those of an encrypted key file (rsa.h).
struct ScryptCost {
    int log2_n = 14;
    std::uint32_t r = 8;
    std::uint32_t p = 2;
    friend constexpr bool operator==(const ScryptCost &, const ScryptCost &) = default;
};

// The working memory scrypt needs at `cost`, as OpenSSL counts it: the V
// array, 128 r (N + 2) bytes, and the B blocks, 128 r p bytes. Meaningful for
// log2_n up to 40 and r, p up to 2^16, the costs scrypt_derive takes.
std::uint64_t scrypt_memory(const ScryptCost &cost);

// `size` bytes (1 to 1024) derived from `secret` and `salt` (either may be
// empty). bad_argument for a size or a cost outside those bounds;
// internal_error when OpenSSL fails, for lack of memory too.
Code scrypt_derive(ByteView secret, ByteView salt, const ScryptCost &cost, std::size_t size, SecretBytes &key);

}  // namespace corvsec::crypto
