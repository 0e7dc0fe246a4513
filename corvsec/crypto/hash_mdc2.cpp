// MDC-2 (ISO/IEC 10118-2, hash function 2) on DES. Two 8-byte chaining
// values A and B start at 0x52.. and 0x25..; for each 8-byte block X:
//   A' = A with bits 0x60 of its first byte set to 10 (0x40)
//   B' = B with bits 0x60 of its first byte set to 01 (0x20)
//   U = X xor DES(A', X),  V = X xor DES(B', X)
//   A = U.left || V.right,  B = V.left || U.right
// A final partial block is zero-filled; the digest is A || B (16 bytes), and
// an empty message gives the initial values.
//
// Every block needs two fresh DES keys, so the key schedules are made with
// OpenSSL's DES functions directly (DES_set_key_unchecked: the parity bits
// are ignored, as DES ignores them) rather than by re-keying an EVP context,
// which costs several times a schedule.
//
// The area's body holds A, B and the pending partial block; the header's
// byte count says how much of that block is filled.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <cstring>

#include <openssl/des.h>

#include "crypto/hash.h"
#include "crypto/hash_parts.h"
#include "crypto/hash_state.h"

namespace corvsec::crypto::detail {
namespace {

constexpr std::size_t kOffsetA = kBodyOffset;
constexpr std::size_t kOffsetB = kBodyOffset + 8;
constexpr std::size_t kOffsetPending = kBodyOffset + 16;  // A, B, pending: the body
static_assert(kOffsetPending + 8 <= kMdcStateSize, "MDC-2 state must fit the area");

using Layout = AreaLayout<kMdcStateSize, 24, kMagicMdc>;

// The chaining values, the pending block, the key schedule and the scratch
// blocks of one call: they depend on the data, so they are wiped once, when
// the call ends, not block by block.
struct Chain {
    std::uint8_t a[8];
    std::uint8_t b[8];
    std::uint8_t pending[8];
    DES_key_schedule schedule;
    DES_cblock key, x, u, v;
    ~Chain() { wipe(this, sizeof *this); }

    explicit Chain(const std::uint8_t *body) {
        std::memcpy(a, body, 8);
        std::memcpy(b, body + 8, 8);
        std::memcpy(pending, body + 16, 8);
    }
    void store(std::uint8_t *body) const {
        std::memcpy(body, a, 8);
        std::memcpy(body + 8, b, 8);
        std::memcpy(body + 16, pending, 8);
    }

    // out = X xor DES(key, X) for the chaining value with its first byte's
    // bits 0x60 set to `marker`.
    void encrypt_under(const std::uint8_t chaining[8], std::uint8_t marker, DES_cblock &out) {
        std::memcpy(key, chaining, 8);
        key[0] = static_cast<std::uint8_t>((key[0] & 0x9f) | marker);
        DES_set_key_unchecked(&key, &schedule);
        DES_ecb_encrypt(&x, &out, &schedule, DES_ENCRYPT);
        for (int i = 0; i < 8; ++i) out[i] ^= x[i];
    }

    void compress(const std::uint8_t block[8]) {
        std::memcpy(x, block, 8);
        encrypt_under(a, 0x40, u);
        encrypt_under(b, 0x20, v);
        std::memcpy(a, u, 4);
        std::memcpy(a + 4, v + 4, 4);
        std::memcpy(b, v, 4);
        std::memcpy(b + 4, u + 4, 4);
    }
};

}  // namespace

Code mdc2_start(MutableByteView state) {
    if (state.data() == nullptr || state.size() < kMdcStateSize) return Code::bad_argument;
    start_state<Layout>(state);
    std::memset(state.data() + kOffsetA, 0x52, 8);
    std::memset(state.data() + kOffsetB, 0x25, 8);
    write_header<Layout>(state, StateHeader{kMagicMdc, kPhaseRunning, 0});
    return Code::ok;
}

Code mdc2_update(MutableByteView state, ByteView data) {
    RunningArea<Layout> area;
    CORVSEC_TRY(area.open_for_update(state, data));
    if (data.empty()) return Code::ok;
    Chain chain(area.body());
    std::size_t filled = area.count() % 8;
    std::size_t used = 0;
    if (filled != 0) {
        const std::size_t take = std::min(8 - filled, data.size());
        std::memcpy(chain.pending + filled, data.data(), take);
        used = take;
        filled += take;
        if (filled == 8) {
            chain.compress(chain.pending);
            std::memset(chain.pending, 0, 8);
        }
    }
    for (; data.size() - used >= 8; used += 8) chain.compress(data.data() + used);
    if (used < data.size()) std::memcpy(chain.pending, data.data() + used, data.size() - used);
    chain.store(area.body());
    area.commit(area.count() + data.size());
    return Code::ok;
}

Code mdc2_finish(MutableByteView state) {
    RunningArea<Layout> area;
    CORVSEC_TRY(area.open(state));
    Chain chain(area.body());
    const std::size_t filled = area.count() % 8;
    if (filled != 0) {
        std::memset(chain.pending + filled, 0, 8 - filled);
        chain.compress(chain.pending);
    }
    std::uint8_t digest[kMdcDigestSize];
    std::memcpy(digest, chain.a, 8);
    std::memcpy(digest + 8, chain.b, 8);
    finish_state<Layout>(state, ByteView(digest, sizeof digest));
    wipe(digest, sizeof digest);
    return Code::ok;
}

}  // namespace corvsec::crypto::detail
