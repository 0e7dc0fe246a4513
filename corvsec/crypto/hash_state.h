// Layout shared by the hash state areas. While a hash runs the area holds:
//   [0, 24)   zero; after finish the digest stands here
//   [24, 48)  header: magic (algorithm), phase, byte count, check word
//   [48, ...) the algorithm's running state
// The check word is computed over the whole area (itself excluded), a word at
// a time in place, so a state that was never started, was started for
// another algorithm, was altered in any byte or is already finished is
// refused before anything is read from it.
#pragma once

#include <cstdint>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto::detail {

inline constexpr std::size_t kHeaderOffset = 24;
inline constexpr std::size_t kBodyOffset = 48;
inline constexpr std::uint32_t kMagicSha1 = 0x31414843;  // "CHA1"
inline constexpr std::uint32_t kMagicMdc = 0x3243444d;   // "MDC2"
inline constexpr std::uint32_t kPhaseRunning = 0x6e6e7572;
inline constexpr std::uint32_t kPhaseFinished = 0x656e6f64;

struct StateHeader {
    std::uint32_t magic = 0;
    std::uint32_t phase = 0;
    std::uint64_t count = 0;  // bytes hashed so far
};

// Zeroes `size` bytes of the area and writes a running header for `magic`.
void start_state(MutableByteView state, std::size_t size, std::uint32_t magic);
// bad_argument unless the area is at least `size` bytes, carries `magic`,
// is running and its check word matches.
Code read_running_header(ByteView state, std::size_t size, std::uint32_t magic,
                         StateHeader &header);
// An update's arguments: read_running_header, then bad_argument for data
// that has no address but a length.
Code read_update_header(ByteView state, std::size_t size, std::uint32_t magic, ByteView data,
                        StateHeader &header);
// Writes the header and recomputes the check word (call after the body).
void write_header(MutableByteView state, std::size_t size, const StateHeader &header);
// Zeroes the area, writes `digest` at its start and marks it finished.
void finish_state(MutableByteView state, std::size_t size, std::uint32_t magic,
                  ByteView digest);

}  // namespace corvsec::crypto::detail
