#include "crypto/aead.h"

#include <climits>

#include "core/failure.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto {
namespace {

using CipherContext = Owned<EVP_CIPHER_CTX>;

bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

bool acceptable(ByteView key, ByteView aad, ByteView input) {
    return key.size() == kAeadKeySize && fits_int(aad.size()) && fits_int(input.size());
}

// Starts an AES-256-GCM operation with a 12-byte nonce and feeds the
// additional authenticated data.
bool start_gcm(EVP_CIPHER_CTX *ctx, const detail::Algorithms &set, bool encrypt, ByteView key, const AeadNonce &nonce,
               ByteView aad) {
    const int direction = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, set.aes_256_gcm.get(), nullptr, nullptr, nullptr, direction) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAeadNonceSize), nullptr) != 1)
        return false;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), direction) != 1) return false;
    int ignored = 0;
    return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) == 1;
}

// One AES-256-GCM pass in a fresh context: starts it and runs all of `input`
// through it into `out`, sized for the input and one block more; `written` is
// what that produced. A null context when any of it failed.
template <class Buffer>
CipherContext run_gcm(bool encrypt, ByteView key, const AeadNonce &nonce, ByteView aad, ByteView input,
                      Buffer &out, int &written) {
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return nullptr;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !start_gcm(ctx.get(), *set, encrypt, key, nonce, aad)) return nullptr;
    out.assign(input.size() + 16, 0);
    written = 0;
    if (!input.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

Code aead_seal(ByteView key, const AeadNonce &nonce, ByteView aad, ByteView plaintext, Bytes &ciphertext,
               AeadTag &tag) {
    if (!acceptable(key, aad, plaintext)) return CORVSEC_FAIL(Code::bad_argument, "AES-GCM key or input size");
    Bytes out;
    int written = 0, final_written = 0;
    CipherContext ctx = run_gcm(true, key, nonce, aad, plaintext, out, written);
    if (!ctx || EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1)
        return CORVSEC_FAIL(Code::internal_error, "AES-GCM encryption failed in OpenSSL");
    out.resize(static_cast<std::size_t>(written + final_written));
    ciphertext = std::move(out);
    return Code::ok;
}

Code aead_open(ByteView key, const AeadNonce &nonce, ByteView aad, ByteView ciphertext, const AeadTag &tag,
               SecretBytes &plaintext) {
    if (!acceptable(key, aad, ciphertext)) return CORVSEC_FAIL(Code::bad_argument, "AES-GCM key or input size");
    SecretBytes out;
    int written = 0, final_written = 0;
    CipherContext ctx = run_gcm(false, key, nonce, aad, ciphertext, out, written);
    // OpenSSL takes the expected tag through a non-const pointer.
    AeadTag expected = tag;
    if (!ctx ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), expected.data()) != 1)
        return CORVSEC_FAIL(Code::internal_error, "AES-GCM decryption failed in OpenSSL");
    // A tag that does not match is the answer to a wrong key, not a fault:
    // the caller says what it means.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return Code::verification_failed;
    out.resize(static_cast<std::size_t>(written + final_written));
    plaintext = std::move(out);
    return Code::ok;
}

}  // namespace corvsec::crypto
