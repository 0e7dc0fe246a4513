// Layout shared by the hash state areas. While a hash runs the area holds:
//   [0, 24)   zero; after finish the digest stands here
//   [24, 48)  header: magic (algorithm), phase, byte count, check word
//   [48, ...) the algorithm's running state (its body), then zeros
// The check word is computed over the count and the body, a 64-bit word at a
// time in place, and the rest of the area must hold exactly the zeros, magic
// and phase of a running state, so a state that was never started, was
// started for another algorithm, was altered in any byte or is already
// finished is refused before anything is read from it.
//
// The check word: the sum, modulo 2^64, of each word of the count and the
// body times its own odd multiplier. A change of one word by d changes the sum
// by d times an odd number, never 0 modulo 2^64; two words a and b that trade
// places change it by (a - b)(m_i - m_j), which is 0 only when a and b agree
// in their low 59 bits. Not a MAC: it refuses garbage and stale areas, and
// the algorithms check their own fields before they trust them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto::detail {

inline constexpr std::size_t kHeaderOffset = 24;
inline constexpr std::size_t kCountOffset = kHeaderOffset + 8;
inline constexpr std::size_t kCheckOffset = kHeaderOffset + 16;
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

inline std::uint64_t load_state_word(const std::uint8_t *at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);  // the area need not be aligned
    return word;
}

// The layout of one algorithm's area: its size, the size of its body (the
// only bytes besides the count a step changes) and its magic. The sums are
// unrolled for each layout.
template <std::size_t Size, std::size_t BodySize, std::uint32_t Magic>
struct AreaLayout {
    static_assert(Size % 8 == 0 && BodySize % 8 == 0 && kBodyOffset + BodySize <= Size);
    static constexpr std::size_t size = Size;
    static constexpr std::uint32_t magic = Magic;

    // The count word, then the body's words: the golden-ratio constant times
    // odd numbers, whose lowest six bits are distinct.
    static constexpr std::size_t kCheckedWords = 1 + BodySize / 8;
    static constexpr std::size_t checked_offset(std::size_t i) { return i == 0 ? kCountOffset : kBodyOffset + 8 * (i - 1); }
    static constexpr std::uint64_t multiplier(std::size_t i) { return 0x9e3779b97f4a7c15u * (2 * i + 1); }

    template <std::size_t... I>
    static std::uint64_t sum(const std::uint8_t *area, std::index_sequence<I...>) {
        return ((load_state_word(area + checked_offset(I)) * multiplier(I)) + ...);
    }
    static std::uint64_t check_word(const std::uint8_t *area) {
        return sum(area, std::make_index_sequence<kCheckedWords>());
    }

    // True when the bytes before the header and after the body are zero.
    template <std::size_t... I>
    static bool zero(const std::uint8_t *area, std::index_sequence<I...>) {
        constexpr std::size_t tail = kBodyOffset + BodySize;
        constexpr std::size_t words_before = kHeaderOffset / 8;
        return ((load_state_word(area + (I < words_before ? 8 * I : tail + 8 * (I - words_before)))) | ... | 0) == 0;
    }
    static bool zeros_around(const std::uint8_t *area) {
        return zero(area, std::make_index_sequence<kHeaderOffset / 8 + (Size - kBodyOffset - BodySize) / 8>());
    }
};

// Writes the header and its check word.
template <class Layout>
void write_header(MutableByteView state, const StateHeader &header) {
    std::uint8_t *h = state.data() + kHeaderOffset;
    std::memcpy(h, &header.magic, 4);
    std::memcpy(h + 4, &header.phase, 4);
    std::memcpy(h + 8, &header.count, 8);
    const std::uint64_t check = Layout::check_word(state.data());
    std::memcpy(state.data() + kCheckOffset, &check, sizeof check);
}

// Zeroes the area and writes a running header with count 0; the caller then
// writes its body and calls write_header.
template <class Layout>
void start_state(MutableByteView state) {
    std::memset(state.data(), 0, Layout::size);
    write_header<Layout>(state, StateHeader{Layout::magic, kPhaseRunning, 0});
}

// Zeroes the area, writes `digest` at its start and marks it finished;
// nothing reads a finished area except through the algorithm's start.
template <class Layout>
void finish_state(MutableByteView state, ByteView digest) {
    wipe(state.data(), Layout::size);
    std::memcpy(state.data(), digest.data(), digest.size());
    write_header<Layout>(state, StateHeader{Layout::magic, kPhaseFinished, 0});
}

// A running area, checked once when opened; the algorithm then reads and
// changes its body in place, and commit() records the new count and the
// check word.
template <class Layout>
class RunningArea {
public:
    // bad_argument unless the area is at least Layout::size bytes, carries
    // the magic, is running, holds zeros around the body and its check word
    // matches.
    Code open(MutableByteView state) {
        if (state.data() == nullptr || state.size() < Layout::size) return Code::bad_argument;
        const std::uint8_t *area = state.data();
        std::uint32_t magic, phase;
        std::memcpy(&magic, area + kHeaderOffset, 4);
        std::memcpy(&phase, area + kHeaderOffset + 4, 4);
        if (magic != Layout::magic || phase != kPhaseRunning || !Layout::zeros_around(area) ||
            load_state_word(area + kCheckOffset) != Layout::check_word(area))
            return Code::bad_argument;
        area_ = state.data();
        count_ = load_state_word(area + kCountOffset);
        return Code::ok;
    }
    // The same, then bad_argument for data that has no address but a length.
    Code open_for_update(MutableByteView state, ByteView data) {
        CORVSEC_TRY(open(state));
        if (data.data() == nullptr && !data.empty()) return Code::bad_argument;
        return Code::ok;
    }

    std::uint64_t count() const { return count_; }
    std::uint8_t *body() const { return area_ + kBodyOffset; }
    void commit(std::uint64_t count) {
        count_ = count;
        std::memcpy(area_ + kCountOffset, &count, sizeof count);
        const std::uint64_t check = Layout::check_word(area_);
        std::memcpy(area_ + kCheckOffset, &check, sizeof check);
    }

private:
    std::uint8_t *area_ = nullptr;
    std::uint64_t count_ = 0;
};

}  // namespace corvsec::crypto::detail
