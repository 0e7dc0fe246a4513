#include "crypto/openssl_context.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace corvsec::crypto::detail {

Algorithms *make_algorithms(bool try_legacy) {
    auto *set = new Algorithms;
    set->context = OSSL_LIB_CTX_new();
    if (set->context == nullptr) return set;
    if (try_legacy) set->legacy = OSSL_PROVIDER_load(set->context, "legacy");
    set->base = OSSL_PROVIDER_load(set->context, "default");
    if (set->base == nullptr) return set;
    if (set->legacy != nullptr) {
        set->des_cbc = EVP_CIPHER_fetch(set->context, "DES-CBC", nullptr);
        set->des_ecb = EVP_CIPHER_fetch(set->context, "DES-ECB", nullptr);
    }
    if (set->des_cbc == nullptr || set->des_ecb == nullptr) {
        EVP_CIPHER_free(set->des_cbc);
        EVP_CIPHER_free(set->des_ecb);
        // DES-EDE3 with K1 = K2 = K3 computes single DES.
        set->des_cbc = EVP_CIPHER_fetch(set->context, "DES-EDE3-CBC", nullptr);
        set->des_ecb = EVP_CIPHER_fetch(set->context, "DES-EDE3-ECB", nullptr);
        set->single_des_as_ede3 = true;
    }
    set->des_ede_cbc = EVP_CIPHER_fetch(set->context, "DES-EDE-CBC", nullptr);
    set->aes_256_cbc = EVP_CIPHER_fetch(set->context, "AES-256-CBC", nullptr);
    set->sha1 = EVP_MD_fetch(set->context, "SHA1", nullptr);
    return set;
}

void free_algorithms(Algorithms *set) {
    if (set == nullptr) return;
    EVP_CIPHER_free(set->des_cbc);
    EVP_CIPHER_free(set->des_ecb);
    EVP_CIPHER_free(set->des_ede_cbc);
    EVP_CIPHER_free(set->aes_256_cbc);
    EVP_MD_free(set->sha1);
    if (set->legacy != nullptr) OSSL_PROVIDER_unload(set->legacy);
    if (set->base != nullptr) OSSL_PROVIDER_unload(set->base);
    OSSL_LIB_CTX_free(set->context);
    delete set;
}

const Algorithms *algorithms() {
    // Built once (function-local statics are initialised thread-safely) and
    // never freed: keys and contexts made from it may outlive any static
    // destructor, and the process's exit releases it.
    static const Algorithms *const set = [] {
        ErrorQueueGuard guard;
        Algorithms *made = make_algorithms(true);
        if (!made->complete()) {
            free_algorithms(made);
            return static_cast<Algorithms *>(nullptr);
        }
        return made;
    }();
    return set;
}

ByteView single_des_key(const Algorithms &set, ByteView key8, std::uint8_t (&buffer)[24]) {
    if (!set.single_des_as_ede3) return key8;
    for (int i = 0; i < 3; ++i) std::memcpy(buffer + 8 * i, key8.data(), 8);
    return ByteView(buffer, 24);
}

ErrorQueueGuard::ErrorQueueGuard() { ERR_set_mark(); }
ErrorQueueGuard::~ErrorQueueGuard() { ERR_pop_to_mark(); }

}  // namespace corvsec::crypto::detail
