// The symmetric primitives the key store uses, from OpenSSL: SHA-256 for
// integrity checks, scrypt to derive keys from codes, AES-256-GCM to encrypt
// the private keys and to wrap the data key.
#pragma once

#include <array>

#include "core/code.h"
#include "core/secret.h"
#include "store/kdf_cost.h"

namespace corvsec::store {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;

using Digest = std::array<std::uint8_t, kSha256Size>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Tag = std::array<std::uint8_t, kTagSize>;
using Salt = std::array<std::uint8_t, kSaltSize>;

Digest sha256(ByteView data);

// True for costs the store accepts, both when creating and when reading a
// file: N from 2 to 2^20, r from 1 to 32, p from 1 to 16, and at most 1 GiB
// of scrypt memory.
bool kdf_cost_acceptable(const KdfCost &cost);

// A 32-byte key from a code. internal_error when OpenSSL fails.
Code derive_code_key(ByteView code, ByteView salt, const KdfCost &cost, SecretBytes &key);

// AES-256-GCM. seal: ciphertext is as long as the plaintext.
Code aead_seal(ByteView key, const Nonce &nonce, ByteView aad, ByteView plaintext, Bytes &ciphertext,
               Tag &tag);
// verification_failed when the tag does not match (wrong key or altered data).
Code aead_open(ByteView key, const Nonce &nonce, ByteView aad, ByteView ciphertext, const Tag &tag,
               SecretBytes &plaintext);

}  // namespace corvsec::store
