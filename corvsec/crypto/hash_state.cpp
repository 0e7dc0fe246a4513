#include "crypto/hash_state.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvsec::crypto::detail {
namespace {

constexpr std::size_t kCheckOffset = kHeaderOffset + 16;
constexpr std::size_t kCheckSize = 8;
constexpr std::size_t kMaxWords = 176 / 4;

// One odd multiplier per 32-bit word of the area: 0x9e3779b1 times the odd
// numbers, all distinct modulo 2^32.
constexpr std::array<std::uint32_t, kMaxWords> kMultipliers = [] {
    std::array<std::uint32_t, kMaxWords> m{};
    for (std::size_t i = 0; i < kMaxWords; ++i) m[i] = static_cast<std::uint32_t>(0x9e3779b1u * (2 * i + 1));
    return m;
}();

std::uint32_t load_word(const std::uint8_t *at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);  // the area need not be aligned
    return word;
}

// The sum, modulo 2^64, of every 32-bit word of the area times its own odd
// multiplier, the check word left out. A change of one word by d changes the
// sum by d times an odd number below 2^32, which is never 0 modulo 2^64; two
// different words that trade places change it by (a - b)(m_i - m_j), never 0
// either. A random area matches with probability 2^-64. Not a MAC: it
// refuses garbage and stale areas, and the algorithms check their own fields
// before they trust them. The products are independent, so the compiler runs
// them side by side.
std::uint64_t state_check(const std::uint8_t *area, std::size_t size) {
    std::uint64_t sum = 0;
    const std::size_t words = std::min(size / 4, kMaxWords);
    for (std::size_t i = 0; i < words; ++i)
        sum += std::uint64_t{load_word(area + 4 * i)} * kMultipliers[i];
    for (std::size_t i = kCheckOffset / 4; i < (kCheckOffset + kCheckSize) / 4; ++i)
        sum -= std::uint64_t{load_word(area + 4 * i)} * kMultipliers[i];
    return sum;
}

std::uint64_t load_check(const std::uint8_t *area) {
    std::uint64_t check;
    std::memcpy(&check, area + kCheckOffset, sizeof check);
    return check;
}

}  // namespace

void write_header(MutableByteView state, std::size_t size, const StateHeader &header) {
    std::uint8_t *h = state.data() + kHeaderOffset;
    std::memcpy(h, &header.magic, 4);
    std::memcpy(h + 4, &header.phase, 4);
    std::memcpy(h + 8, &header.count, 8);
    const std::uint64_t check = state_check(state.data(), size);
    std::memcpy(state.data() + kCheckOffset, &check, kCheckSize);
}

void start_state(MutableByteView state, std::size_t size, std::uint32_t magic) {
    std::memset(state.data(), 0, size);
    write_header(state, size, StateHeader{magic, kPhaseRunning, 0});
}

Code read_running_header(ByteView state, std::size_t size, std::uint32_t magic,
                         StateHeader &header) {
    if (state.data() == nullptr || state.size() < size) return Code::bad_argument;
    const std::uint8_t *h = state.data() + kHeaderOffset;
    std::memcpy(&header.magic, h, 4);
    std::memcpy(&header.phase, h + 4, 4);
    if (header.magic != magic || header.phase != kPhaseRunning) return Code::bad_argument;
    std::memcpy(&header.count, h + 8, 8);
    if (load_check(state.data()) != state_check(state.data(), size)) return Code::bad_argument;
    return Code::ok;
}

Code read_update_header(ByteView state, std::size_t size, std::uint32_t magic, ByteView data,
                        StateHeader &header) {
    CORVSEC_TRY(read_running_header(state, size, magic, header));
    if (data.data() == nullptr && !data.empty()) return Code::bad_argument;
    return Code::ok;
}

void finish_state(MutableByteView state, std::size_t size, std::uint32_t magic,
                  ByteView digest) {
    wipe(state.data(), size);
    std::memcpy(state.data(), digest.data(), digest.size());
    // The digest sits before the header, so the check word covers it too;
    // nothing reads a finished area except through hash_start.
    write_header(state, size, StateHeader{magic, kPhaseFinished, 0});
}

}  // namespace corvsec::crypto::detail
