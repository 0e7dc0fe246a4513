// SHA-256 (FIPS 180-4), from the library's own OpenSSL context.
#pragma once

#include <array>

#include "core/secret.h"

namespace corvsec::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// SHA-256 of memory cannot fail short of an OpenSSL fault; the digest is then
// all zeros, which fails every comparison with a real one.
Sha256Digest sha256(ByteView data);

}  // namespace corvsec::crypto
