// CBC-MAC: ISO/IEC 9797-1 MAC algorithm 1 (CBC, output = last cipher block,
// no final transformation) with padding method 1: the message is zero-filled
// to a positive whole number of blocks. An empty message is therefore one
// zero block, and its seal is E_K(IV). The chaining starts from the given IV;
// with triple DES the block cipher is DES-EDE (K1, K2, K1).
//
// Zero filling makes a message and the same message followed by zero bytes up
// to the block boundary give one seal; the seal authenticates contents, not
// length, as the algorithm defines.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "crypto/des.h"
#include "crypto/des_parts.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto {

CbcMac::CbcMac() = default;

CbcMac::~CbcMac() {
    wipe(pending_, sizeof pending_);
    wipe(last_, sizeof last_);
}

Code CbcMac::start(CipherAlgorithm algorithm, ByteView key, ByteView iv) {
    ctx_.reset();
    filled_ = 0;
    any_block_ = false;
    finished_ = false;
    return detail::open_cbc_context(algorithm, true, key, iv, false, ctx_);
}

Code CbcMac::update(ByteView in) {
    if (!ctx_ || finished_) return Code::bad_argument;
    if (in.data() == nullptr && !in.empty()) return Code::bad_argument;
    if (in.empty()) return Code::ok;
    std::size_t used = 0;
    if (filled_ != 0) {
        std::size_t take = std::min(kDesBlockSize - filled_, in.size());
        std::memcpy(pending_ + filled_, in.data(), take);
        filled_ += take;
        used = take;
        if (filled_ < kDesBlockSize) return Code::ok;
        if (!chain(ByteView(pending_, kDesBlockSize))) return fail();
        filled_ = 0;
    }
    std::size_t whole = (in.size() - used) / kDesBlockSize * kDesBlockSize;
    if (whole != 0 && !chain(in.subspan(used, whole))) return fail();
    used += whole;
    if (used < in.size()) std::memcpy(pending_, in.data() + used, in.size() - used);
    filled_ = in.size() - used;
    return Code::ok;
}

Code CbcMac::finish(std::array<std::uint8_t, 8> &seal) {
    if (!ctx_ || finished_) return Code::bad_argument;
    if (filled_ != 0 || !any_block_) {
        std::memset(pending_ + filled_, 0, kDesBlockSize - filled_);
        if (!chain(ByteView(pending_, kDesBlockSize))) return fail();
    }
    finished_ = true;
    std::memcpy(seal.data(), last_, kDesBlockSize);
    return Code::ok;
}

// Encrypts whole blocks in CBC mode, keeping only the last cipher block. The
// cipher blocks pass through a stack buffer, wiped over what they filled.
bool CbcMac::chain(ByteView blocks) {
    constexpr std::size_t kPiece = 4096;
    std::uint8_t out[kPiece + kDesBlockSize];
    std::size_t used = 0;
    bool ok = true;
    for (std::size_t done = 0; ok && done < blocks.size(); done += kPiece) {
        ByteView piece = blocks.subspan(done, std::min(kPiece, blocks.size() - done));
        std::size_t written = 0;
        ok = detail::cipher_update(ctx_.get(), piece, out, written) && written == piece.size();
        used = std::max(used, written);
        if (ok) std::memcpy(last_, out + written - kDesBlockSize, kDesBlockSize);
    }
    wipe(out, used);
    any_block_ = any_block_ || ok;
    return ok;
}

Code CbcMac::fail() {
    finished_ = true;
    return Code::internal_error;
}

}  // namespace corvsec::crypto
