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

// Every cipher call re-keys a context; the context itself is kept from one
// call to the next of the same thread, so a call costs no allocation. One
// pointer of static TLS (the initial-exec model) spares the lookup a shared
// library's TLS otherwise takes on every use.
thread_local Owned<EVP_CIPHER_CTX> spare_context __attribute__((tls_model("initial-exec")));

CipherContext take_cipher_context() {
    if (spare_context) return CipherContext(spare_context.release());
    return CipherContext(EVP_CIPHER_CTX_new());
}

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
    const EVP_CIPHER *cipher = set->des_ede_cbc.get();
    if (algorithm == CipherAlgorithm::des) {
        cipher_key = single_des_key(*set, key, buffer);
        cipher = set->des_cbc.get();
    }
    bool ok = EVP_CipherInit_ex2(ctx, cipher, cipher_key.data(), iv.data(), encrypt ? 1 : 0,
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
    if (cipher_key.data() == buffer) wipe(buffer, sizeof buffer);
    return ok ? Code::ok : Code::internal_error;
}

}  // namespace

void SpareCipherContext::operator()(EVP_CIPHER_CTX *ctx) const noexcept {
    if (ctx == nullptr) return;
    // Resetting frees the cipher's own state, which clears the key schedule.
    if (EVP_CIPHER_CTX_reset(ctx) == 1 && !spare_context) {
        spare_context.reset(ctx);
        return;
    }
    EVP_CIPHER_CTX_free(ctx);
}

Code open_cbc_context(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv,
                      bool padding, CipherContext &ctx) {
    CipherContext made = take_cipher_context();
    if (!made) return Code::internal_error;
    CORVSEC_TRY(init_cbc_context(made.get(), algorithm, encrypt, key, iv, padding));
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

CbcCipher::CbcCipher() = default;
CbcCipher::~CbcCipher() = default;

Code CbcCipher::start(CipherAlgorithm algorithm, bool encrypt, ByteView key, ByteView iv) {
    ctx_.reset();
    finished_ = false;
    encrypt_ = encrypt;
    return detail::open_cbc_context(algorithm, encrypt, key, iv, true, ctx_);
}

Code CbcCipher::fail(Code code) {
    finished_ = true;
    return code;
}

Code CbcCipher::update(ByteView in, MutableByteView out, std::size_t &written) {
    written = 0;
    if (!ctx_ || finished_) return Code::bad_argument;
    if (in.data() == nullptr && !in.empty()) return Code::bad_argument;
    if (in.empty()) return Code::ok;
    if (out.size() < in.size() + kDesBlockSize) return Code::bad_argument;
    if (!detail::cipher_update(ctx_.get(), in, out.data(), written)) {
        written = 0;
        return fail(Code::internal_error);
    }
    return Code::ok;
}

Code CbcCipher::finish(MutableByteView out, std::size_t &written) {
    written = 0;
    if (!ctx_ || finished_) return Code::bad_argument;
    if (out.size() < kDesBlockSize) return Code::bad_argument;
    finished_ = true;
    int len = 0;
    // Decryption fails here only for a partial last block or bad padding.
    if (EVP_CipherFinal_ex(ctx_.get(), out.data(), &len) != 1)
        return encrypt_ ? Code::internal_error : Code::bad_format;
    written = static_cast<std::size_t>(len);
    return Code::ok;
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
