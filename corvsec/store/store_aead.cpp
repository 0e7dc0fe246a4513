// AES-256-GCM sealing of the store's secrets, and SHA-256 for its integrity
// checks, with the algorithms the crypto layer fetched once in its own library
// context.
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "crypto/openssl_context.h"
#include "store/store_crypto.h"

namespace corvsec::store {
namespace {

using CipherContext = crypto::Owned<EVP_CIPHER_CTX>;

bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// Starts an AES-256-GCM operation with a 12-byte nonce and feeds the
// additional authenticated data.
bool start_gcm(EVP_CIPHER_CTX *ctx, bool encrypt, ByteView key, const Nonce &nonce, ByteView aad) {
    const crypto::detail::Algorithms *set = crypto::detail::algorithms();
    if (set == nullptr || key.size() != kAeadKeySize || !fits_int(aad.size())) return false;
    if (EVP_CipherInit_ex(ctx, set->aes_256_gcm.get(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return false;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) return false;
    int ignored = 0;
    if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    return true;
}

// One AES-256-GCM pass in a fresh context: starts it and runs all of `input`
// through it into `out`, sized for the input and one block more; `written` is
// what that produced. A null context when any of it failed.
template <class Buffer>
CipherContext run_gcm(bool encrypt, ByteView key, const Nonce &nonce, ByteView aad, ByteView input,
                      Buffer &out, int &written) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !fits_int(input.size()) || !start_gcm(ctx.get(), encrypt, key, nonce, aad)) return nullptr;
    out.assign(input.size() + 16, 0);
    written = 0;
    if (!input.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

Digest sha256(ByteView data) {
    Digest digest{};
    unsigned int size = 0;
    // SHA-256 of memory cannot fail short of an OpenSSL fault; a zero digest
    // then fails every comparison, which reads as a corrupt file.
    const crypto::detail::Algorithms *set = crypto::detail::algorithms();
    if (set == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), &size, set->sha256.get(), nullptr) != 1)
        digest.fill(0);
    return digest;
}

Code aead_seal(ByteView key, const Nonce &nonce, ByteView aad, ByteView plaintext, Bytes &ciphertext,
               Tag &tag) {
    Bytes out;
    int written = 0, final_written = 0;
    CipherContext ctx = run_gcm(true, key, nonce, aad, plaintext, out, written);
    if (!ctx) return Code::internal_error;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return Code::internal_error;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        return Code::internal_error;
    out.resize(static_cast<std::size_t>(written + final_written));
    ciphertext = std::move(out);
    return Code::ok;
}

Code aead_open(ByteView key, const Nonce &nonce, ByteView aad, ByteView ciphertext, const Tag &tag,
               SecretBytes &plaintext) {
    SecretBytes out;
    int written = 0, final_written = 0;
    CipherContext ctx = run_gcm(false, key, nonce, aad, ciphertext, out, written);
    if (!ctx) return Code::internal_error;
    Tag expected = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected.data()) != 1)
        return Code::internal_error;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return Code::verification_failed;
    out.resize(static_cast<std::size_t>(written + final_written));
    plaintext = std::move(out);
    return Code::ok;
}

}  // namespace corvsec::store
