// DES and two-key triple DES (DES-EDE-CBC: K1, K2, K1) in CBC mode with
// PKCS#7 padding, as `openssl enc -des-cbc` / `-des-ede-cbc` produce.
#include <algorithm>
#include <memory>

#include "crypto/des.h"
#include "crypto/des_parts.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto {

std::size_t key_size(CipherAlgorithm algorithm) {
    switch (algorithm) {
        case CipherAlgorithm::des: return 8;
        case CipherAlgorithm::triple_des: return 16;
    }
    return 0;
}

namespace detail {

namespace {

Code init_cbc_context(EVP_CIPHER_CTX *ctx, CipherAlgorithm algorithm, bool encrypt,
                      ByteView key, ByteView iv, bool padding) {
    std::size_t expected = key_size(algorithm);
    if (expected == 0 || key.size() != expected || key.data() == nullptr)
        return Code::bad_argument;
    if (iv.size() != kIvSize || iv.data() == nullptr) return Code::bad_argument;
    const Algorithms *set = algorithms();
    if (set == nullptr) return Code::internal_error;
    std::uint8_t buffer[24];
    ByteView cipher_key = key;
    const EVP_CIPHER *cipher = set->des_ede_cbc;
    if (algorithm == CipherAlgorithm::des) {
        cipher_key = single_des_key(*set, key, buffer);
        cipher = set->des_cbc;
    }
    bool ok = EVP_CipherInit_ex2(ctx, cipher, cipher_key.data(), iv.data(), encrypt ? 1 : 0,
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
    wipe(buffer, sizeof buffer);
    return ok ? Code::ok : Code::internal_error;
}

}  // namespace

Code open_cbc_context(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
                      bool padding, CipherContext &ctx) {
    CipherContext made(EVP_CIPHER_CTX_new());
    if (!made) return Code::internal_error;
    if (Code code = init_cbc_context(made.get(), algorithm, encrypt, key, iv, padding);
        code != Code::ok)
        return code;
    ctx = std::move(made);
    return Code::ok;
}

bool cipher_update(EVP_CIPHER_CTX *ctx, ByteView in, std::uint8_t *out, std::size_t &written) {
    // EVP takes int lengths: feed large inputs in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    written = 0;
    std::size_t done = 0;
    while (done < in.size()) {
        std::size_t n = std::min(kPiece, in.size() - done);
        int len = 0;
        if (EVP_CipherUpdate(ctx, out + written, &len, in.data() + done, static_cast<int>(n)) != 1)
            return false;
        written += static_cast<std::size_t>(len);
        done += n;
    }
    return true;
}

}  // namespace detail

namespace {

class EvpCbcCipher final : public CbcCipher {
public:
    EvpCbcCipher(bool encrypt, EVP_CIPHER_CTX *ctx) : encrypt_(encrypt), ctx_(ctx) {}

    Code update(ByteView in, SecretBytes &out) override {
        if (finished_) return Code::bad_argument;
        if (in.data() == nullptr && !in.empty()) return Code::bad_argument;
        if (in.empty()) return Code::ok;
        detail::ErrorQueueGuard guard;
        std::size_t old = out.size();
        out.resize(old + in.size() + kDesBlockSize);
        std::size_t written = 0;
        if (!detail::cipher_update(ctx_.get(), in, out.data() + old, written)) {
            out.resize(old);
            finished_ = true;
            return Code::internal_error;
        }
        out.resize(old + written);
        return Code::ok;
    }

    Code finish(SecretBytes &out) override {
        if (finished_) return Code::bad_argument;
        finished_ = true;
        detail::ErrorQueueGuard guard;
        std::size_t old = out.size();
        out.resize(old + kDesBlockSize);
        int len = 0;
        if (EVP_CipherFinal_ex(ctx_.get(), out.data() + old, &len) != 1) {
            out.resize(old);
            // Decryption fails here only for a partial last block or bad padding.
            return encrypt_ ? Code::internal_error : Code::bad_format;
        }
        out.resize(old + static_cast<std::size_t>(len));
        return Code::ok;
    }

private:
    bool encrypt_;
    bool finished_ = false;
    detail::CipherContext ctx_;
};

Code cbc_once(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
              ByteView in, SecretBytes &out) {
    out.clear();
    std::unique_ptr<CbcCipher> cipher;
    Code code = CbcCipher::create(algorithm, encrypt, key, iv, cipher);
    if (code == Code::ok) code = cipher->update(in, out);
    if (code == Code::ok) code = cipher->finish(out);
    if (code != Code::ok) out.clear();
    return code;
}

}  // namespace

Code CbcCipher::create(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
                       std::unique_ptr<CbcCipher> &out) {
    out.reset();
    detail::ErrorQueueGuard guard;
    detail::CipherContext ctx;
    if (Code code = detail::open_cbc_context(algorithm, encrypt, key, iv, true, ctx);
        code != Code::ok)
        return code;
    out = std::make_unique<EvpCbcCipher>(encrypt, ctx.release());
    return Code::ok;
}

Code cbc_encrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv, ByteView plain,
                 SecretBytes &cipher) {
    return cbc_once(algorithm, true, key, iv, plain, cipher);
}

Code cbc_decrypt(CipherAlgorithm algorithm, ByteView key, ByteView iv, ByteView cipher,
                 SecretBytes &plain) {
    return cbc_once(algorithm, false, key, iv, cipher, plain);
}

}  // namespace corvsec::crypto
