// The crypto layer's own OpenSSL library context and the algorithm objects
// fetched from it once. The process's default context belongs to the host
// program, so nothing is ever loaded into it.
#pragma once

#include "core/code.h"
#include "core/secret.h"
#include "crypto/error_queue.h"
#include "crypto/openssl_owner.h"

namespace corvsec::crypto::detail {

// Algorithms fetched from one library context. Members are released in the
// reverse of their order: algorithms, provider, context. (DES needs no
// provider: the ciphers and MDC-2 run on OpenSSL's DES functions directly.)
struct Algorithms {
    Owned<OSSL_LIB_CTX> context;
    Owned<OSSL_PROVIDER> base;
    Owned<EVP_CIPHER> aes_256_cbc;  // encrypted key files
    Owned<EVP_MD> sha1;             // RSA padding digests
    Owned<EVP_MD> sha256;           // sha256.h
    Owned<EVP_CIPHER> aes_256_gcm;  // aead.h
    Owned<EVP_KDF> scrypt;          // kdf.h

    bool complete() const {
        return context && aes_256_cbc && sha1 && sha256 && aes_256_gcm && scrypt;
    }
};

// The library's algorithms, created on first use (thread-safe) and kept for
// the life of the process; nullptr when OpenSSL could not provide them.
const Algorithms *algorithms();


}  // namespace corvsec::crypto::detail
