// Private-key encodings. In the store a private key is its PKCS#1
// RSAPrivateKey DER; outside it (the escrow key file) it is PEM of an
// encrypted PKCS#8 structure: PBES2 with scrypt and AES-256-CBC, under a
// passphrase. Files written with PBKDF2 (HMAC-SHA-256) still read.
//
// A private key is read with OpenSSL's ASN.1 reader of RSAPrivateKey and
// written with its writer, directly (deprecated, but plain ASN.1): the reader
// puts the private numbers in the secure heap, where the decoder framework
// would also leave an uncleared copy of the encoding in the ordinary heap,
// and the encoder framework costs a context of its own per key.
//
// Every private key is then held as a key object of the RSA method below,
// not as a provider's key: OpenSSL runs its operations on that object itself
// (exporting it to a provider would copy the numbers to the ordinary heap),
// and the object caches no Montgomery values of p and q, which OpenSSL would
// keep in the ordinary heap for as long as the key lives. The object comes
// from a public key of the library's context, so that its blinding and
// padding draw from that context's generator, never from the process's
// default one.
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

#include "core/failure.h"
#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kMaxPassphrase = 1024;
constexpr int kSaltSize = 16;
// What OpenSSL's scrypt allows an encrypted PKCS#8 key: at most 32 MiB of
// working memory (scrypt_memory).
constexpr std::uint64_t kPkcs8ScryptMemory = std::uint64_t{32} << 20;

// Never asks for a passphrase (OpenSSL's default callback would prompt on the
// terminal).
int no_passphrase(char *, int, int, void *) { return 0; }

// RSA_free clears the private numbers before it frees them.
using RsaObject = std::unique_ptr<RSA, decltype(&RSA_free)>;

// OpenSSL's own RSA functions under a method of the library's: a key object
// of another method than OpenSSL's default is one OpenSSL never exports to a
// provider. Made once, kept for the life of the process.
const RSA_METHOD *held_key_method() {
    static RSA_METHOD *const method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    return method;
}

// The PKCS#1 RSAPrivateKey DER of `rsa`, written straight into secret storage.
Code encode_private(const RSA *rsa, SecretBytes &out) {
    out.clear();
    const int length = i2d_RSAPrivateKey(rsa, nullptr);
    if (length <= 0) return Code::internal_error;
    out.resize(static_cast<std::size_t>(length));
    unsigned char *at = out.data();
    if (i2d_RSAPrivateKey(rsa, &at) != length) {
        out.clear();
        return Code::internal_error;
    }
    return Code::ok;
}

// A secure-heap copy of a number; null when there is none to copy.
Owned<BIGNUM> secure_copy(const BIGNUM *number) {
    Owned<BIGNUM> copy(number != nullptr ? BN_secure_new() : nullptr);
    if (copy && BN_copy(copy.get(), number) == nullptr) copy.reset();
    return copy;
}

// Gives `rsa` secure-heap copies of the private numbers of `numbers`.
bool give_private_numbers(RSA *rsa, const RSA *numbers) {
    const BIGNUM *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qinv = nullptr;
    RSA_get0_key(numbers, nullptr, nullptr, &d);
    RSA_get0_factors(numbers, &p, &q);
    RSA_get0_crt_params(numbers, &dp, &dq, &qinv);
    Owned<BIGNUM> held_d = secure_copy(d), held_p = secure_copy(p), held_q = secure_copy(q);
    Owned<BIGNUM> held_dp = secure_copy(dp), held_dq = secure_copy(dq), held_qinv = secure_copy(qinv);
    if (!held_d || !held_p || !held_q || !held_dp || !held_dq || !held_qinv) return false;
    // Each set0 call takes its numbers on success only.
    if (RSA_set0_key(rsa, nullptr, nullptr, held_d.get()) != 1) return false;
    held_d.release();
    if (RSA_set0_factors(rsa, held_p.get(), held_q.get()) != 1) return false;
    held_p.release();
    held_q.release();
    if (RSA_set0_crt_params(rsa, held_dp.get(), held_dq.get(), held_qinv.get()) != 1) return false;
    held_dp.release();
    held_dq.release();
    held_qinv.release();
    return true;
}

// The key object of a two-prime key, of the library's context and method,
// with secure-heap copies of the private numbers of `numbers`.
Code hold_numbers(const RSA *numbers, std::unique_ptr<RsaKey> &out) {
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(numbers, &n, &e, nullptr);
    if (n == nullptr || e == nullptr || RSA_get_multi_prime_extra_count(numbers) != 0 || !BN_is_word(e, RSA_F4) ||
        !BN_is_odd(n))
        return Code::bad_format;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr || held_key_method() == nullptr) return Code::internal_error;
    // The public key of the library's context, taken as a key object: the
    // object is of that context, and gets the private numbers.
    Owned<EVP_PKEY> public_key;
    CORVSEC_TRY(detail::key_from_modulus(*set, n, public_key));
    RsaObject rsa(EVP_PKEY_get1_RSA(public_key.get()), &RSA_free);
    public_key.reset();
    if (!rsa || RSA_set_method(rsa.get(), held_key_method()) != 1) return Code::internal_error;
    if (!give_private_numbers(rsa.get(), numbers)) return Code::bad_format;
    // The method's set-up turned the caches on; the public ones (of n) stay.
    RSA_clear_flags(rsa.get(), RSA_FLAG_CACHE_PRIVATE);
    Owned<EVP_PKEY> pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) return Code::internal_error;
    rsa.release();
    return detail::wrap_key(std::move(pkey), true, out);
}

// The key of exactly one PKCS#1 RSAPrivateKey in canonical DER: read and
// written back, it gives the same bytes (OpenSSL's reader tolerates some
// forms that are not DER).
Code decode_private(ByteView der, std::unique_ptr<RsaKey> &out) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Code::bad_format;
    const unsigned char *at = der.data();
    const RsaObject rsa(d2i_RSAPrivateKey(nullptr, &at, static_cast<long>(der.size())), &RSA_free);
    if (!rsa || at != der.data() + der.size()) return Code::bad_format;
    SecretBytes again;
    if (encode_private(rsa.get(), again) != Code::ok || !equal_constant_time(again, der)) return Code::bad_format;
    return hold_numbers(rsa.get(), out);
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

namespace detail {

Code hold_private_key(EVP_PKEY *pkey, std::unique_ptr<RsaKey> &out) {
    out.reset();
    // A provider's key is copied to a key object here (its numbers cleared
    // as the copy is freed); the copy gives its numbers to the held key.
    const RSA *numbers = pkey != nullptr ? EVP_PKEY_get0_RSA(pkey) : nullptr;
    if (numbers == nullptr) return Code::bad_format;
    return hold_numbers(numbers, out);
}

}  // namespace detail

Code RsaKey::private_der(SecretBytes &out) const {
    out.clear();
    if (!has_private_) return Code::bad_argument;
    const RSA *rsa = EVP_PKEY_get0_RSA(parts_->pkey());
    if (rsa == nullptr) return Code::internal_error;
    return encode_private(rsa, out);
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
    return decode_private(der, out);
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
    // The structure holds an RSAPrivateKey DER, read as a store key's is.
    const unsigned char *der = nullptr;
    int der_length = 0;
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OBJECT *type = nullptr;
    if (PKCS8_pkey_get0(nullptr, &der, &der_length, &algorithm, info.get()) != 1 || der == nullptr ||
        der_length <= 0)
        return Code::bad_format;
    X509_ALGOR_get0(&type, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(type) != NID_rsaEncryption) return Code::bad_format;
    return decode_private(ByteView(der, static_cast<std::size_t>(der_length)), out);
}

}  // namespace corvsec::crypto
