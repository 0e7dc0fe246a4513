// Authenticated encryption: AES-256-GCM (NIST SP 800-38D) with a 12-byte
// nonce and a 16-byte tag, from the library's own OpenSSL context. A nonce
// must never be used twice under one key; callers draw a fresh random one
// for every seal.
#pragma once

#include <array>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

// Encrypts `plaintext` under `key` (kAeadKeySize bytes) and authenticates it
// with `aad`: `ciphertext` is as long as the plaintext. bad_argument for a
// key of another size or an input beyond OpenSSL's int lengths;
// internal_error when OpenSSL fails.
Code aead_seal(ByteView key, const AeadNonce &nonce, ByteView aad, ByteView plaintext, Bytes &ciphertext,
               AeadTag &tag);
// The reverse: verification_failed when the tag does not match (wrong key,
// nonce or additional data, or altered ciphertext); `plaintext` is then left
// as it was.
Code aead_open(ByteView key, const AeadNonce &nonce, ByteView aad, ByteView ciphertext, const AeadTag &tag,
               SecretBytes &plaintext);

}  // namespace corvsec::crypto
