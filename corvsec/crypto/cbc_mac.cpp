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

#include "crypto/des.h"

namespace corvsec::crypto {

CbcMac::CbcMac() = default;

CbcMac::~CbcMac() { wipe(pending_, sizeof pending_); }

Code CbcMac::start(CipherAlgorithm algorithm, ByteView key, ByteView iv) {
    wipe(pending_, sizeof pending_);
    filled_ = 0;
    any_block_ = false;
    finished_ = false;
    return chain_.start(algorithm, key, iv);
}

Code CbcMac::update(ByteView in) {
    if (!chain_.started() || finished_) return Code::bad_argument;
    if (in.data() == nullptr && !in.empty()) return Code::bad_argument;
    if (in.empty()) return Code::ok;
    std::size_t used = 0;
    if (filled_ != 0) {
        std::size_t take = std::min(kDesBlockSize - filled_, in.size());
        std::memcpy(pending_ + filled_, in.data(), take);
        filled_ += take;
        used = take;
        if (filled_ < kDesBlockSize) return Code::ok;
        chain(ByteView(pending_, kDesBlockSize));
        filled_ = 0;
    }
    std::size_t whole = (in.size() - used) / kDesBlockSize * kDesBlockSize;
    chain(in.subspan(used, whole));
    used += whole;
    if (used < in.size()) std::memcpy(pending_, in.data() + used, in.size() - used);
    filled_ = in.size() - used;
    return Code::ok;
}

Code CbcMac::finish(std::array<std::uint8_t, 8> &seal) {
    if (!chain_.started() || finished_) return Code::bad_argument;
    if (filled_ != 0 || !any_block_) {
        std::memset(pending_ + filled_, 0, kDesBlockSize - filled_);
        chain(ByteView(pending_, kDesBlockSize));
    }
    finished_ = true;
    std::memcpy(seal.data(), chain_.vector(), kDesBlockSize);
    chain_.clear();
    wipe(pending_, sizeof pending_);
    filled_ = 0;
    return Code::ok;
}

// Enciphers whole blocks in CBC mode; the chain's vector keeps the last
// cipher block. The cipher blocks pass through a stack buffer, wiped over
// what they filled.
void CbcMac::chain(ByteView blocks) {
    if (blocks.empty()) return;
    constexpr std::size_t kPiece = 4096;
    std::uint8_t out[kPiece];
    for (std::size_t done = 0; done < blocks.size(); done += kPiece) {
        const std::size_t n = std::min(kPiece, blocks.size() - done);
        chain_.encrypt(blocks.data() + done, out, n);
    }
    wipe(out, std::min(kPiece, blocks.size()));
    any_block_ = true;
}

}  // namespace corvsec::crypto
