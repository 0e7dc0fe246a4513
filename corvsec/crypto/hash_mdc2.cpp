// MDC-2 (ISO/IEC 10118-2, hash function 2) on DES. Two 8-byte chaining
// values A and B start at 0x52.. and 0x25..; for each 8-byte block X:
//   A' = A with bits 0x60 of its first byte set to 10 (0x40)
//   B' = B with bits 0x60 of its first byte set to 01 (0x20)
//   U = X xor DES(A', X),  V = X xor DES(B', X)
//   A = U.left || V.right,  B = V.left || U.right
// A final partial block is zero-filled; the digest is A || B (16 bytes), and
// an empty message gives the initial values.
//
// The area's body holds A, B and the pending partial block; the header's
// byte count says how much of that block is filled.
#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/hash.h"
#include "crypto/hash_parts.h"
#include "crypto/hash_state.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto::detail {
namespace {

constexpr std::size_t kOffsetA = kBodyOffset;
constexpr std::size_t kOffsetB = kBodyOffset + 8;
constexpr std::size_t kOffsetPending = kBodyOffset + 16;
static_assert(kOffsetPending + 8 <= kMdcStateSize, "MDC-2 state must fit the area");

struct Chain {
    std::uint8_t a[8];
    std::uint8_t b[8];
    std::uint8_t pending[8];
    ~Chain() { wipe(this, sizeof *this); }
};

void load_chain(ByteView state, Chain &chain) {
    std::memcpy(chain.a, state.data() + kOffsetA, 8);
    std::memcpy(chain.b, state.data() + kOffsetB, 8);
    std::memcpy(chain.pending, state.data() + kOffsetPending, 8);
}

void store_chain(MutableByteView state, const Chain &chain) {
    std::memcpy(state.data() + kOffsetA, chain.a, 8);
    std::memcpy(state.data() + kOffsetB, chain.b, 8);
    std::memcpy(state.data() + kOffsetPending, chain.pending, 8);
}

// One DES-ECB context re-keyed for every half-step (a context per block would
// cost an allocation and a provider look-up each time).
class BlockEncryptor {
public:
    Code open() {
        set_ = algorithms();
        if (set_ == nullptr) return Code::internal_error;
        ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_) return Code::internal_error;
        if (EVP_EncryptInit_ex(ctx_.get(), set_->des_ecb, nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
            return Code::internal_error;
        return Code::ok;
    }
    bool encrypt(const std::uint8_t key8[8], const std::uint8_t in[8], std::uint8_t out[8]) {
        ByteView key = single_des_key(*set_, ByteView(key8, 8), key_buffer_);
        int len = 0;
        return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr) == 1 &&
               EVP_EncryptUpdate(ctx_.get(), out, &len, in, 8) == 1 && len == 8;
    }
    ~BlockEncryptor() { wipe(key_buffer_, sizeof key_buffer_); }

private:
    const Algorithms *set_ = nullptr;
    CipherContext ctx_;
    std::uint8_t key_buffer_[24] = {};
};

bool compress_block(BlockEncryptor &des, Chain &chain, const std::uint8_t x[8]) {
    std::uint8_t key_a[8], key_b[8], u[8], v[8];
    std::memcpy(key_a, chain.a, 8);
    std::memcpy(key_b, chain.b, 8);
    key_a[0] = static_cast<std::uint8_t>((key_a[0] & 0x9f) | 0x40);
    key_b[0] = static_cast<std::uint8_t>((key_b[0] & 0x9f) | 0x20);
    bool ok = des.encrypt(key_a, x, u) && des.encrypt(key_b, x, v);
    if (ok) {
        for (int i = 0; i < 8; ++i) {
            u[i] ^= x[i];
            v[i] ^= x[i];
        }
        std::memcpy(chain.a, u, 4);
        std::memcpy(chain.a + 4, v + 4, 4);
        std::memcpy(chain.b, v, 4);
        std::memcpy(chain.b + 4, u + 4, 4);
    }
    wipe(key_a, 8);
    wipe(key_b, 8);
    wipe(u, 8);
    wipe(v, 8);
    return ok;
}

}  // namespace

Code mdc2_start(MutableByteView state) {
    if (state.data() == nullptr || state.size() < kMdcStateSize) return Code::bad_argument;
    start_state(state, kMdcStateSize, kMagicMdc);
    std::memset(state.data() + kOffsetA, 0x52, 8);
    std::memset(state.data() + kOffsetB, 0x25, 8);
    write_header(state, kMdcStateSize, StateHeader{kMagicMdc, kPhaseRunning, 0});
    return Code::ok;
}

Code mdc2_update(MutableByteView state, ByteView data) {
    StateHeader header;
    if (Code code = read_update_header(state, kMdcStateSize, kMagicMdc, data, header);
        code != Code::ok)
        return code;
    if (data.empty()) return Code::ok;
    Chain chain;
    load_chain(state, chain);
    std::size_t filled = header.count % 8;
    BlockEncryptor des;
    if (Code code = des.open(); code != Code::ok) return code;

    std::size_t used = 0;
    if (filled != 0) {
        std::size_t take = std::min(8 - filled, data.size());
        std::memcpy(chain.pending + filled, data.data(), take);
        used = take;
        filled += take;
        if (filled == 8) {
            if (!compress_block(des, chain, chain.pending)) return Code::internal_error;
            std::memset(chain.pending, 0, 8);
            filled = 0;
        }
    }
    while (data.size() - used >= 8) {
        if (!compress_block(des, chain, data.data() + used)) return Code::internal_error;
        used += 8;
    }
    if (used < data.size()) {
        std::memcpy(chain.pending, data.data() + used, data.size() - used);
    }
    header.count += data.size();
    store_chain(state, chain);
    write_header(state, kMdcStateSize, header);
    return Code::ok;
}

Code mdc2_finish(MutableByteView state) {
    StateHeader header;
    if (Code code = read_running_header(state, kMdcStateSize, kMagicMdc, header);
        code != Code::ok)
        return code;
    Chain chain;
    load_chain(state, chain);
    std::size_t filled = header.count % 8;
    if (filled != 0) {
        BlockEncryptor des;
        if (Code code = des.open(); code != Code::ok) return code;
        std::memset(chain.pending + filled, 0, 8 - filled);
        if (!compress_block(des, chain, chain.pending)) return Code::internal_error;
    }
    std::uint8_t digest[kMdcDigestSize];
    std::memcpy(digest, chain.a, 8);
    std::memcpy(digest + 8, chain.b, 8);
    finish_state(state, kMdcStateSize, kMagicMdc, ByteView(digest, sizeof digest));
    wipe(digest, sizeof digest);
    return Code::ok;
}

}  // namespace corvsec::crypto::detail
