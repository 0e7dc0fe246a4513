// SHA-1 and DES-MDC (MDC-2 on DES) whose whole running state lives in a
// caller-provided area, so that a hash can be started, continued and finished
// by separate calls. The digest is written at the start of the area.
#pragma once

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto {

enum class HashAlgorithm : std::int32_t { des_mdc = 1, sha1 = 2 };

inline constexpr std::size_t kSha1StateSize = 176;
inline constexpr std::size_t kSha1DigestSize = 20;
inline constexpr std::size_t kMdcStateSize = 96;
inline constexpr std::size_t kMdcDigestSize = 16;

std::size_t state_size(HashAlgorithm algorithm);
std::size_t digest_size(HashAlgorithm algorithm);

// Initialises `state` (at least state_size bytes).
Code hash_start(HashAlgorithm algorithm, MutableByteView state);
// Adds data of any length; pieces are joined across block boundaries.
// Returns bad_argument when `state` was not started by hash_start for this
// algorithm, was altered, or is already finished (the area carries a magic
// value and a check word, so garbage is refused, never used).
Code hash_update(HashAlgorithm algorithm, MutableByteView state, ByteView data);
// Writes the digest at the start of `state`; the state is then finished and
// must be started again before reuse.
Code hash_finish(HashAlgorithm algorithm, MutableByteView state);

// One-shot forms; an empty result means OpenSSL failed.
Bytes sha1(ByteView data);
Bytes mdc2(ByteView data);

}  // namespace corvsec::crypto
