// The crypto layer's own OpenSSL library context and the algorithm objects
// fetched from it once. The process's default context belongs to the host
// program, so nothing is ever loaded into it.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <memory>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::crypto::detail {

// Algorithms fetched from one library context. When single DES is not
// available (no legacy provider), `des_cbc` and `des_ecb` are DES-EDE3 and
// take the 8-byte key repeated three times: `single_des_as_ede3` says so.
struct Algorithms {
    OSSL_LIB_CTX *context = nullptr;
    OSSL_PROVIDER *legacy = nullptr;  // loaded providers, released before the context
    OSSL_PROVIDER *base = nullptr;
    bool single_des_as_ede3 = false;
    EVP_CIPHER *des_cbc = nullptr;
    EVP_CIPHER *des_ecb = nullptr;
    EVP_CIPHER *des_ede_cbc = nullptr;
    EVP_CIPHER *aes_256_cbc = nullptr;
    EVP_MD *sha1 = nullptr;

    bool complete() const {
        return context != nullptr && des_cbc != nullptr && des_ecb != nullptr &&
               des_ede_cbc != nullptr && aes_256_cbc != nullptr && sha1 != nullptr;
    }
};

// The library's algorithms, created on first use (thread-safe) and kept for
// the life of the process; nullptr when OpenSSL could not provide them.
const Algorithms *algorithms();

// Builds a fresh set in a new library context; with `try_legacy` false the
// legacy provider is not even attempted (used to check the DES-EDE3 fallback).
// The caller owns the result (release with free_algorithms).
Algorithms *make_algorithms(bool try_legacy);
void free_algorithms(Algorithms *set);

// Key bytes for `cipher` from an 8-byte DES key: the key itself, or the key
// repeated three times when single DES runs as DES-EDE3. `buffer` holds 24
// bytes and is the caller's to wipe.
ByteView single_des_key(const Algorithms &set, ByteView key8, std::uint8_t (&buffer)[24]);

// Keeps the OpenSSL error queue as the caller found it: errors raised inside
// one of our calls are dropped when it returns (they are mapped to a Code).
class ErrorQueueGuard {
public:
    ErrorQueueGuard();
    ~ErrorQueueGuard();
    ErrorQueueGuard(const ErrorQueueGuard &) = delete;
    ErrorQueueGuard &operator=(const ErrorQueueGuard &) = delete;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace corvsec::crypto::detail
