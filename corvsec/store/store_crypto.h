// What the key store's format takes from the crypto layer: SHA-256 for the
// integrity trailers, AES-256-GCM to seal the private keys and to wrap the
// data key, and keys derived from the codes with scrypt at the cost each
// wrap records.
#pragma once

#include <array>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/aead.h"
#include "crypto/sha256.h"
#include "store/kdf_cost.h"

namespace corvsec::store {

inline constexpr std::size_t kSha256Size = crypto::kSha256Size;
inline constexpr std::size_t kAeadKeySize = crypto::kAeadKeySize;
inline constexpr std::size_t kNonceSize = crypto::kAeadNonceSize;
inline constexpr std::size_t kTagSize = crypto::kAeadTagSize;
inline constexpr std::size_t kSaltSize = 16;

using Digest = crypto::Sha256Digest;
using Nonce = crypto::AeadNonce;
using Tag = crypto::AeadTag;
using Salt = std::array<std::uint8_t, kSaltSize>;

using crypto::aead_open;
using crypto::aead_seal;
using crypto::sha256;

// True for costs the store accepts, both when creating and when reading a
// file: N from 2 to 2^20, r from 1 to 32, p from 1 to 16, and at most 1 GiB
// of scrypt memory.
bool kdf_cost_acceptable(const KdfCost &cost);

// A 32-byte key from a code. internal_error when OpenSSL fails.
Code derive_code_key(ByteView code, ByteView salt, const KdfCost &cost, SecretBytes &key);

}  // namespace corvsec::store
