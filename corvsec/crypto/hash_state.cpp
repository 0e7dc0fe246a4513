#include "crypto/hash_state.h"

#include <cstring>

namespace corvsec::crypto::detail {
namespace {

constexpr std::size_t kCheckOffset = kHeaderOffset + 16;

// FNV-1a over the area with the check word left out. Not a MAC: it only has
// to make a random or stale area fail with overwhelming probability.
std::uint32_t state_check(ByteView state, std::size_t size) {
    std::uint32_t h = 0x811c9dc5u;
    for (std::size_t i = 0; i < size; ++i) {
        if (i >= kCheckOffset && i < kCheckOffset + 4) continue;
        h = (h ^ state[i]) * 0x01000193u;
    }
    return h;
}

}  // namespace

void write_header(MutableByteView state, std::size_t size, const StateHeader &header) {
    std::uint8_t *h = state.data() + kHeaderOffset;
    std::memcpy(h, &header.magic, 4);
    std::memcpy(h + 4, &header.phase, 4);
    std::memcpy(h + 8, &header.count, 8);
    std::uint32_t check = state_check(state, size);
    std::memcpy(state.data() + kCheckOffset, &check, 4);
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
    std::memcpy(&header.count, h + 8, 8);
    std::uint32_t check = 0;
    std::memcpy(&check, state.data() + kCheckOffset, 4);
    if (header.magic != magic || header.phase != kPhaseRunning) return Code::bad_argument;
    if (check != state_check(state, size)) return Code::bad_argument;
    return Code::ok;
}

Code read_update_header(ByteView state, std::size_t size, std::uint32_t magic, ByteView data,
                        StateHeader &header) {
    if (Code code = read_running_header(state, size, magic, header); code != Code::ok) return code;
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
