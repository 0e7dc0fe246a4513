// Private-key encodings. In the store a private key is its PKCS#1
// RSAPrivateKey DER; outside it (the escrow key file) it is PEM of an
// encrypted PKCS#8 structure: PBES2 with scrypt and AES-256-CBC, under a
// passphrase. Files written with PBKDF2 (HMAC-SHA-256) still read.
//
// A store key's DER is checked to be canonical with OpenSSL's ASN.1 reader
// and writer of RSAPrivateKey directly (deprecated, but plain ASN.1): the
// encoder framework costs a context of its own per key, and more on its
// first use in a process.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kMaxPassphrase = 1024;
constexpr int kSaltSize = 16;
// What OpenSSL's scrypt allows an encrypted PKCS#8 key: at most 32 MiB of
// working memory (scrypt_memory).
constexpr std::uint64_t kPkcs8ScryptMemory = std::uint64_t{32} << 20;

bool has_private_exponent(EVP_PKEY *pkey) {
    Owned<BIGNUM> d;
    return EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, out_param(d)) == 1;
}

// Never asks for a passphrase (OpenSSL's default callback would prompt on the
// terminal).
int no_passphrase(char *, int, int, void *) { return 0; }

// True when `der` is exactly one PKCS#1 RSAPrivateKey in canonical DER: read
// and written back, it gives the same bytes. The copies hold private numbers
// and are cleared as they are freed.
bool is_canonical_private_der(ByteView der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
    const unsigned char *at = der.data();
    // RSA_free clears the private numbers (secure-heap numbers, as ASN.1
    // reads them) before it frees them.
    const std::unique_ptr<RSA, decltype(&RSA_free)> rsa(d2i_RSAPrivateKey(nullptr, &at, static_cast<long>(der.size())),
                                                        &RSA_free);
    if (!rsa || at != der.data() + der.size()) return false;
    unsigned char *again = nullptr;
    const int length = i2d_RSAPrivateKey(rsa.get(), &again);
    const bool same = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                      equal_constant_time(ByteView(again, der.size()), der);
    if (again != nullptr) OPENSSL_clear_free(again, static_cast<std::size_t>(std::max(length, 0)));
    return same;
}

Code wrap_private(Owned<EVP_PKEY> pkey, std::unique_ptr<RsaKey> &out) {
    if (!pkey || !has_private_exponent(pkey.get())) return Code::bad_format;
    return detail::wrap_key(std::move(pkey), true, out);
}

}  // namespace

ScryptCost key_file_cost(int log2_n, std::uint32_t r, std::uint32_t p) {
    ScryptCost cost{log2_n, r, p};
    while (cost.log2_n > 1 && scrypt_memory(cost) > kPkcs8ScryptMemory) {
        --cost.log2_n;
        cost.p *= 2;
    }
    return cost;
}

Code RsaKey::private_der(SecretBytes &out) const {
    out.clear();
    if (!has_private_) return Code::bad_argument;
    Owned<OSSL_ENCODER_CTX> ectx(
        OSSL_ENCODER_CTX_new_for_pkey(parts_->pkey(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
    if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0) return Code::internal_error;
    unsigned char *data = nullptr;
    std::size_t len = 0;
    if (OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1) return Code::internal_error;
    out.assign(data, data + len);
    OPENSSL_clear_free(data, len);
    return Code::ok;
}

Code RsaKey::private_pem_encrypted(std::string_view passphrase, SecretBytes &out,
                                   const ScryptCost &cost) const {
    out.clear();
    if (!has_private_) return Code::bad_argument;
    if (passphrase.empty() || passphrase.size() > kMaxPassphrase) return Code::bad_argument;
    if (cost.log2_n < 1 || cost.log2_n > 40 || cost.r == 0 || cost.p == 0 ||
        scrypt_memory(cost) > kPkcs8ScryptMemory)
        return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(parts_->pkey()));
    if (!info) return Code::internal_error;
    unsigned char salt[kSaltSize];
    if (RAND_bytes_ex(set->context.get(), salt, sizeof salt, 0) != 1) return Code::random_failure;
    // PKCS5_pbe2_set_scrypt draws the cipher's IV itself when given none.
    X509_ALGOR *scheme = PKCS5_pbe2_set_scrypt(set->aes_256_cbc.get(), salt, sizeof salt, nullptr,
                                               std::uint64_t{1} << cost.log2_n, cost.r, cost.p);
    if (scheme == nullptr) return Code::internal_error;
    // PKCS8_set0_pbe_ex takes the scheme on success only.
    Owned<X509_SIG> sealed(PKCS8_set0_pbe_ex(passphrase.data(), static_cast<int>(passphrase.size()),
                                             info.get(), scheme, set->context.get(), nullptr));
    if (!sealed) X509_ALGOR_free(scheme);
    if (!sealed) return Code::internal_error;
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8(bio.get(), sealed.get()) != 1) return Code::internal_error;
    char *text = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &text);
    if (len <= 0 || text == nullptr) return Code::internal_error;
    out.assign(text, text + len);
    return Code::ok;
}

Code RsaKey::from_private_der(ByteView der, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (der.data() == nullptr || der.empty()) return Code::bad_format;
    // OpenSSL's decoder also unwraps PKCS#8 and tolerates some non-canonical
    // forms: only a PKCS#1 RSAPrivateKey in canonical DER is taken.
    if (!is_canonical_private_der(der)) return Code::bad_format;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    // The decoder keeps the address of its result until it is freed, so the
    // result is adopted only then.
    EVP_PKEY *decoded = nullptr;
    Owned<OSSL_DECODER_CTX> dctx(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "type-specific", "RSA",
                                                               EVP_PKEY_KEYPAIR, set->context.get(), nullptr));
    if (!dctx) return Code::internal_error;
    const unsigned char *data = der.data();
    std::size_t left = der.size();
    const bool read = OSSL_DECODER_from_data(dctx.get(), &data, &left) == 1;
    dctx.reset();
    Owned<EVP_PKEY> pkey(decoded);
    if (!read || left != 0) return Code::bad_format;
    return wrap_private(std::move(pkey), out);
}

Code RsaKey::from_private_pem_encrypted(ByteView pem, std::string_view passphrase, std::unique_ptr<RsaKey> &out) {
    out.reset();
    if (pem.data() == nullptr || pem.empty() || pem.size() > INT_MAX) return Code::bad_format;
    if (passphrase.empty() || passphrase.size() > kMaxPassphrase) return Code::bad_argument;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Code::internal_error;
    // Only "ENCRYPTED PRIVATE KEY" PEM is read: the key never sits unencrypted
    // in a file.
    Owned<X509_SIG> sealed(PEM_read_bio_PKCS8(bio.get(), nullptr, no_passphrase, nullptr));
    if (!sealed) return Code::bad_format;
    Owned<PKCS8_PRIV_KEY_INFO> info(PKCS8_decrypt_ex(sealed.get(), passphrase.data(),
                                                     static_cast<int>(passphrase.size()), set->context.get(), nullptr));
    // A wrong passphrase shows as a decryption (padding) or structure failure.
    if (!info) return Code::wrong_code;
    return wrap_private(Owned<EVP_PKEY>(EVP_PKCS82PKEY_ex(info.get(), set->context.get(), nullptr)), out);
}

}  // namespace corvsec::crypto
