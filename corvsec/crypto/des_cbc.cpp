// DES and two-key triple DES (DES-EDE: K1, K2, K1) in CBC mode with PKCS#7
// padding, as `openssl enc -des-cbc` / `-des-ede-cbc` produce. The block
// cipher and its CBC chaining are OpenSSL's DES functions; the streaming and
// the padding are done here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <cstring>

#include "crypto/des.h"

namespace corvsec::crypto {

std::size_t key_size(CipherAlgorithm algorithm) {
    switch (algorithm) {
        case CipherAlgorithm::des: return 8;
        case CipherAlgorithm::triple_des: return 16;
    }
    return 0;
}

namespace detail {

Code DesChain::start(CipherAlgorithm algorithm, ByteView key, ByteView iv) {
    clear();
    const std::size_t expected = key_size(algorithm);
    if (expected == 0 || key.size() != expected || key.data() == nullptr) return Code::bad_argument;
    if (iv.size() != kIvSize || iv.data() == nullptr) return Code::bad_argument;
    DES_cblock part;
    std::memcpy(part, key.data(), 8);
    DES_set_key_unchecked(&part, &first_);
    triple_ = algorithm == CipherAlgorithm::triple_des;
    if (triple_) {
        std::memcpy(part, key.data() + 8, 8);
        DES_set_key_unchecked(&part, &second_);
    }
    wipe(part, sizeof part);
    std::memcpy(vector_, iv.data(), kIvSize);
    started_ = true;
    return Code::ok;
}

void DesChain::clear() {
    if (!started_) return;
    wipe(&first_, sizeof first_);
    if (triple_) wipe(&second_, sizeof second_);
    wipe(vector_, sizeof vector_);
    triple_ = false;
    started_ = false;
}

void DesChain::run(const std::uint8_t *in, std::uint8_t *out, std::size_t size, bool encrypt) {
    if (size == 0) return;
    const int direction = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    // Both update the vector to the last cipher block.
    if (triple_)
        DES_ede3_cbc_encrypt(in, out, static_cast<long>(size), &first_, &second_, &first_, &vector_, direction);
    else
        DES_ncbc_encrypt(in, out, static_cast<long>(size), &first_, &vector_, direction);
}

}  // namespace detail

CbcCipher::CbcCipher() = default;

CbcCipher::~CbcCipher() { wipe(pending_, sizeof pending_); }

Code CbcCipher::start(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv) {
    wipe(pending_, sizeof pending_);
    filled_ = 0;
    finished_ = false;
    encrypt_ = encrypt;
    return chain_.start(algorithm, key, iv);
}

void CbcCipher::finished() {
    finished_ = true;
    chain_.clear();
    wipe(pending_, sizeof pending_);
    filled_ = 0;
}

Code CbcCipher::update(ByteView in, MutableByteView out, std::size_t &written) {
    written = 0;
    if (!chain_.started() || finished_) return Code::bad_argument;
    if (in.data() == nullptr && !in.empty()) return Code::bad_argument;
    if (in.empty()) return Code::ok;
    if (out.size() < in.size() + kDesBlockSize) return Code::bad_argument;
    const std::size_t total = filled_ + in.size();
    std::size_t held = total % kDesBlockSize;
    if (!encrypt_ && held == 0) held = kDesBlockSize;
    std::size_t run = total - held;
    std::size_t used = 0;
    if (run != 0 && filled_ != 0) {
        // The held bytes, completed from `in`, go first. The output lags the
        // input by the bytes held, so in place this block only covers input
        // already taken.
        used = kDesBlockSize - filled_;
        std::memcpy(pending_ + filled_, in.data(), used);
        filled_ = 0;
        if (encrypt_) chain_.encrypt(pending_, out.data(), kDesBlockSize);
        else chain_.decrypt(pending_, out.data(), kDesBlockSize);
        written = kDesBlockSize;
        run -= kDesBlockSize;
    }
    if (encrypt_) chain_.encrypt(in.data() + used, out.data() + written, run);
    else chain_.decrypt(in.data() + used, out.data() + written, run);
    written += run;
    used += run;
    std::memcpy(pending_ + filled_, in.data() + used, in.size() - used);
    filled_ += in.size() - used;
    return Code::ok;
}

Code CbcCipher::finish(MutableByteView out, std::size_t &written) {
    written = 0;
    if (!chain_.started() || finished_) return Code::bad_argument;
    if (out.size() < kDesBlockSize) return Code::bad_argument;
    if (encrypt_) {
        const auto pad = static_cast<std::uint8_t>(kDesBlockSize - filled_);
        std::memset(pending_ + filled_, pad, pad);
        chain_.encrypt(pending_, out.data(), kDesBlockSize);
        written = kDesBlockSize;
        finished();
        return Code::ok;
    }
    // Deciphering ends on the whole block held back: its padding is 1 to 8
    // bytes, each the padding's length.
    if (filled_ != kDesBlockSize) {
        finished();
        return Code::bad_format;
    }
    std::uint8_t block[kDesBlockSize];
    chain_.decrypt(pending_, block, kDesBlockSize);
    const std::uint8_t pad = block[kDesBlockSize - 1];
    unsigned wrong = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > kDesBlockSize);
    for (std::size_t i = kDesBlockSize - std::min<std::size_t>(pad, kDesBlockSize); i < kDesBlockSize; ++i)
        wrong |= block[i] ^ pad;
    if (wrong == 0) {
        written = kDesBlockSize - pad;
        std::memcpy(out.data(), block, written);
    }
    wipe(block, sizeof block);
    finished();
    return wrong == 0 ? Code::ok : Code::bad_format;
}

Code CbcCipher::update(ByteView in, SecretBytes &out) {
    const std::size_t old = out.size();
    out.resize(old + in.size() + kDesBlockSize);
    std::size_t written = 0;
    const Code code = update(in, MutableByteView(out).subspan(old), written);
    out.resize(old + written);
    return code;
}

Code CbcCipher::finish(SecretBytes &out) {
    const std::size_t old = out.size();
    out.resize(old + kDesBlockSize);
    std::size_t written = 0;
    const Code code = finish(MutableByteView(out).subspan(old), written);
    out.resize(old + written);
    return code;
}

namespace {

Code cbc_once(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv, ByteView in,
              SecretBytes &out) {
    out.clear();
    CbcCipher cipher;
    Code code = cipher.start(algorithm, encrypt, key, iv);
    if (code == Code::ok) code = cipher.update(in, out);
    if (code == Code::ok) code = cipher.finish(out);
    if (code != Code::ok) out.clear();
    return code;
}

}  // namespace

Code cbc_encrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv, ByteView plain,
                 SecretBytes &cipher) {
    return cbc_once(algorithm, true, key, iv, plain, cipher);
}

Code cbc_decrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv, ByteView cipher,
                 SecretBytes &plain) {
    return cbc_once(algorithm, false, key, iv, cipher, plain);
}

}  // namespace corvsec::crypto
