// One owner for every kind of OpenSSL object: Owned<T> holds a T* and frees
// it with the free function OpenSSL gives that type, so no call site writes
// a deleter of its own. out_param() lets an OpenSSL function that returns an
// object through a T** hand it straight to an owner.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>

namespace corvsec::crypto {

// Specialised below for each type an owner may hold.
template <class T>
struct OpenSslFree;

// Declares that Owned<type> frees with `free_function`; used at namespace
// corvsec::crypto scope, below only (undefined after the list).
#define CORVSEC_OPENSSL_OWNER(type, free_function)                               \
    template <>                                                                  \
    struct OpenSslFree<type> {                                                   \
        void operator()(type *object) const noexcept { (void)free_function(object); } \
    }

CORVSEC_OPENSSL_OWNER(BIO, BIO_free);
// Numbers may be private key parts: always cleared before they are freed.
CORVSEC_OPENSSL_OWNER(BIGNUM, BN_clear_free);
CORVSEC_OPENSSL_OWNER(EVP_CIPHER, EVP_CIPHER_free);
CORVSEC_OPENSSL_OWNER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
CORVSEC_OPENSSL_OWNER(EVP_KDF, EVP_KDF_free);
CORVSEC_OPENSSL_OWNER(EVP_KDF_CTX, EVP_KDF_CTX_free);
CORVSEC_OPENSSL_OWNER(EVP_MD, EVP_MD_free);
CORVSEC_OPENSSL_OWNER(EVP_MD_CTX, EVP_MD_CTX_free);
CORVSEC_OPENSSL_OWNER(EVP_PKEY, EVP_PKEY_free);
CORVSEC_OPENSSL_OWNER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
CORVSEC_OPENSSL_OWNER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free);
CORVSEC_OPENSSL_OWNER(OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free);
CORVSEC_OPENSSL_OWNER(OSSL_LIB_CTX, OSSL_LIB_CTX_free);
CORVSEC_OPENSSL_OWNER(OSSL_PARAM, OSSL_PARAM_free);
CORVSEC_OPENSSL_OWNER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
CORVSEC_OPENSSL_OWNER(OSSL_PROVIDER, OSSL_PROVIDER_unload);
CORVSEC_OPENSSL_OWNER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
CORVSEC_OPENSSL_OWNER(X509_SIG, X509_SIG_free);

#undef CORVSEC_OPENSSL_OWNER

template <class T>
using Owned = std::unique_ptr<T, OpenSslFree<T>>;

// The T** an OpenSSL function fills in; the owner takes the object when the
// full expression ends, so test the owner in a statement of its own:
//     if (EVP_PKEY_fromdata(ctx, out_param(key), ...) != 1) ...
template <class T>
class OutParam {
public:
    explicit OutParam(Owned<T> &owner) noexcept : owner_(owner) {}
    ~OutParam() { owner_.reset(raw_); }
    OutParam(const OutParam &) = delete;
    OutParam &operator=(const OutParam &) = delete;
    operator T **() noexcept { return &raw_; }

private:
    Owned<T> &owner_;
    T *raw_ = nullptr;
};

template <class T>
OutParam<T> out_param(Owned<T> &owner) noexcept {
    return OutParam<T>(owner);
}

}  // namespace corvsec::crypto
