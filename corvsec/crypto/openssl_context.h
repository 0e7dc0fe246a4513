// The crypto layer's own OpenSSL library context and the algorithm objects
// fetched from it once. The process's default context belongs to the host
// program, so nothing is ever loaded into it.
#pragma once

#include "core/code.h"
#include "core/secret.h"
#include "crypto/error_queue.h"
#include "crypto/openssl_owner.h"

namespace corvsec::crypto::detail {

// Algorithms fetched from one library context. When single DES is not
// available (no legacy provider), `des_cbc` is DES-EDE3-CBC and takes the
// 8-byte key repeated three times: `single_des_as_ede3` says so. Members are
// released in the reverse of their order: algorithms, providers, context.
struct Algorithms {
    Owned<OSSL_LIB_CTX> context;
    Owned<OSSL_PROVIDER> legacy;
    Owned<OSSL_PROVIDER> base;
    bool single_des_as_ede3 = false;
    Owned<EVP_CIPHER> des_cbc;
    Owned<EVP_CIPHER> des_ede_cbc;
    Owned<EVP_CIPHER> aes_256_cbc;
    Owned<EVP_MD> sha1;
    // The key store's: integrity digests, sealing, keys from codes.
    Owned<EVP_MD> sha256;
    Owned<EVP_CIPHER> aes_256_gcm;
    Owned<EVP_KDF> scrypt;

    bool complete() const {
        return context && des_cbc && des_ede_cbc && aes_256_cbc && sha1 && sha256 && aes_256_gcm && scrypt;
    }
};

// The library's algorithms, created on first use (thread-safe) and kept for
// the life of the process; nullptr when OpenSSL could not provide them.
const Algorithms *algorithms();

// Builds a fresh set in a new library context; with `try_legacy` false the
// legacy provider is not even attempted (used to check the DES-EDE3 fallback).
std::unique_ptr<Algorithms> make_algorithms(bool try_legacy);

// Key bytes for `des_cbc` from an 8-byte DES key: the key itself, or the key
// repeated three times when single DES runs as DES-EDE3. `buffer` holds 24
// bytes and is the caller's to wipe.
ByteView single_des_key(const Algorithms &set, ByteView key8, std::uint8_t (&buffer)[24]);

}  // namespace corvsec::crypto::detail
