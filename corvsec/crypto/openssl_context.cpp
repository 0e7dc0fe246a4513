#include "crypto/openssl_context.h"

#include <cstring>

#include <openssl/err.h>

namespace corvsec::crypto::detail {

std::unique_ptr<Algorithms> make_algorithms(bool try_legacy) {
    auto set = std::make_unique<Algorithms>();
    set->context.reset(OSSL_LIB_CTX_new());
    if (!set->context) return set;
    OSSL_LIB_CTX *context = set->context.get();
    if (try_legacy) set->legacy.reset(OSSL_PROVIDER_load(context, "legacy"));
    set->base.reset(OSSL_PROVIDER_load(context, "default"));
    if (!set->base) return set;
    if (set->legacy) set->des_cbc.reset(EVP_CIPHER_fetch(context, "DES-CBC", nullptr));
    if (!set->des_cbc) {
        // DES-EDE3 with K1 = K2 = K3 computes single DES.
        set->des_cbc.reset(EVP_CIPHER_fetch(context, "DES-EDE3-CBC", nullptr));
        set->single_des_as_ede3 = true;
    }
    set->des_ede_cbc.reset(EVP_CIPHER_fetch(context, "DES-EDE-CBC", nullptr));
    set->aes_256_cbc.reset(EVP_CIPHER_fetch(context, "AES-256-CBC", nullptr));
    set->sha1.reset(EVP_MD_fetch(context, "SHA1", nullptr));
    set->sha256.reset(EVP_MD_fetch(context, "SHA2-256", nullptr));
    set->aes_256_gcm.reset(EVP_CIPHER_fetch(context, "AES-256-GCM", nullptr));
    set->scrypt.reset(EVP_KDF_fetch(context, "SCRYPT", nullptr));
    return set;
}

const Algorithms *algorithms() {
    // Built once (function-local statics are initialised thread-safely) and
    // never freed: keys and contexts made from it may outlive any static
    // destructor, and the process's exit releases it.
    static const Algorithms *const set = [] {
        // Made once, whoever calls first: not left on that caller's queue.
        ErrorQueueGuard guard;
        std::unique_ptr<Algorithms> made = make_algorithms(true);
        return made->complete() ? made.release() : nullptr;
    }();
    return set;
}

ByteView single_des_key(const Algorithms &set, ByteView key8, std::uint8_t (&buffer)[24]) {
    if (!set.single_des_as_ede3) return key8;
    for (int i = 0; i < 3; ++i) std::memcpy(buffer + 8 * i, key8.data(), 8);
    return ByteView(buffer, 24);
}


}  // namespace corvsec::crypto::detail

namespace corvsec::crypto {

ErrorQueueGuard::ErrorQueueGuard() { ERR_set_mark(); }
ErrorQueueGuard::~ErrorQueueGuard() { ERR_pop_to_mark(); }

}  // namespace corvsec::crypto
