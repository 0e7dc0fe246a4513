// Private-key encodings. In the store a private key is its PKCS#1
// RSAPrivateKey DER; outside it (the escrow key file) it is PEM of an
// encrypted PKCS#8 structure: PBES2 with PBKDF2 (HMAC-SHA-256) and
// AES-256-CBC, under a passphrase.
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace detail {
namespace {

// PBKDF2 iterations for the key file: a passphrase guess costs this many
// HMAC computations.
constexpr int kPbkdf2Iterations = 100000;
constexpr std::size_t kMaxPassphrase = 1024;

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
    void operator()(X509_SIG *s) const { X509_SIG_free(s); }
};

bool has_private_exponent(EVP_PKEY *pkey) {
    BIGNUM *d = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) != 1) return false;
    BN_clear_free(d);
    return true;
}

// Never asks for a passphrase (OpenSSL's default callback would prompt on the
// terminal).
int no_passphrase(char *, int, int, void *) { return 0; }

Code wrap_private(EVP_PKEY *pkey, std::unique_ptr<RsaKey> &out) {
    if (pkey == nullptr) return Code::bad_format;
    if (!has_private_exponent(pkey)) {
        EVP_PKEY_free(pkey);
        return Code::bad_format;
    }
    return wrap_key(pkey, true, out);
}

}  // namespace

Code OpenSslRsaKey::private_der(SecretBytes &out) const {
    out.clear();
    if (!has_private_) return Code::bad_argument;
    ErrorQueueGuard guard;
    OSSL_ENCODER_CTX *ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey_.get(), EVP_PKEY_KEYPAIR, "DER",
                                                           "type-specific", nullptr);
    if (ectx == nullptr) return Code::internal_error;
    unsigned char *data = nullptr;
    std::size_t len = 0;
    bool ok = OSSL_ENCODER_CTX_get_num_encoders(ectx) > 0 &&
              OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ectx);
    if (!ok) return Code::internal_error;
    out.assign(data, data + len);
    OPENSSL_clear_free(data, len);
    return Code::ok;
}

Code OpenSslRsaKey::private_pem_encrypted(std::string_view passphrase, SecretBytes &out) const {
    out.clear();
    if (!has_private_) return Code::bad_argument;
    if (passphrase.empty() || passphrase.size() > kMaxPassphrase) return Code::bad_argument;
    const Algorithms *set = algorithms();
    if (set == nullptr) return Code::internal_error;
    ErrorQueueGuard guard;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(pkey_.get()));
    if (!info) return Code::internal_error;
    std::unique_ptr<X509_SIG, SigFree> sealed(PKCS8_encrypt_ex(
        -1, set->aes_256_cbc, passphrase.data(), static_cast<int>(passphrase.size()), nullptr, 0,
        kPbkdf2Iterations, info.get(), set->context, nullptr));
    if (!sealed) return Code::internal_error;
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8(bio.get(), sealed.get()) != 1) return Code::internal_error;
    char *text = nullptr;
    long len = BIO_get_mem_data(bio.get(), &text);
    if (len <= 0 || text == nullptr) return Code::internal_error;
    out.assign(text, text + len);
    return Code::ok;
}

}  // namespace detail

Code RsaKey::from_private_der(ByteView der, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (der.data() == nullptr || der.empty()) return Code::bad_format;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    detail::ErrorQueueGuard guard;
    EVP_PKEY *pkey = nullptr;
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, set->context, nullptr);
    if (dctx == nullptr) return Code::internal_error;
    const unsigned char *data = der.data();
    std::size_t left = der.size();
    bool decoded = OSSL_DECODER_from_data(dctx, &data, &left) == 1;
    OSSL_DECODER_CTX_free(dctx);
    if (!decoded || left != 0) {
        EVP_PKEY_free(pkey);
        return Code::bad_format;
    }
    std::unique_ptr<RsaKey> key;
    if (Code code = detail::wrap_private(pkey, key); code != Code::ok) return code;
    // OpenSSL's decoder also unwraps PKCS#8 and tolerates some non-canonical
    // forms; DER is canonical, so re-encoding gives back exactly the input
    // when, and only when, it is a PKCS#1 RSAPrivateKey.
    SecretBytes canonical;
    if (Code code = key->private_der(canonical); code != Code::ok) return code;
    if (!equal_constant_time(canonical, der)) return Code::bad_format;
    out = std::move(key);
    return Code::ok;
}

Code RsaKey::from_private_pem_encrypted(ByteView pem, std::string_view passphrase,
                                        std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (pem.data() == nullptr || pem.empty() || pem.size() > INT_MAX) return Code::bad_format;
    if (passphrase.empty() || passphrase.size() > detail::kMaxPassphrase)
        return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    detail::ErrorQueueGuard guard;
    std::unique_ptr<BIO, detail::BioFree> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Code::internal_error;
    // Only "ENCRYPTED PRIVATE KEY" PEM is read: the key never sits unencrypted
    // in a file.
    std::unique_ptr<X509_SIG, detail::SigFree> sealed(
        PEM_read_bio_PKCS8(bio.get(), nullptr, detail::no_passphrase, nullptr));
    if (!sealed) return Code::bad_format;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Pkcs8Free> info(
        PKCS8_decrypt_ex(sealed.get(), passphrase.data(), static_cast<int>(passphrase.size()),
                         set->context, nullptr));
    // A wrong passphrase shows as a decryption (padding) or structure failure.
    if (!info) return Code::wrong_code;
    EVP_PKEY *pkey = EVP_PKCS82PKEY_ex(info.get(), set->context, nullptr);
    if (pkey == nullptr) return Code::bad_format;
    return detail::wrap_private(pkey, out);
}

}  // namespace corvsec::crypto
