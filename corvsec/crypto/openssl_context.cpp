#include "crypto/openssl_context.h"

#include <openssl/err.h>

namespace corvsec::crypto::detail {

namespace {

std::unique_ptr<Algorithms> make_algorithms() {
    auto set = std::make_unique<Algorithms>();
    set->context.reset(OSSL_LIB_CTX_new());
    if (!set->context) return set;
    OSSL_LIB_CTX *context = set->context.get();
    set->base.reset(OSSL_PROVIDER_load(context, "default"));
    if (!set->base) return set;
    set->aes_256_cbc.reset(EVP_CIPHER_fetch(context, "AES-256-CBC", nullptr));
    set->sha1.reset(EVP_MD_fetch(context, "SHA1", nullptr));
    set->sha256.reset(EVP_MD_fetch(context, "SHA2-256", nullptr));
    set->aes_256_gcm.reset(EVP_CIPHER_fetch(context, "AES-256-GCM", nullptr));
    set->scrypt.reset(EVP_KDF_fetch(context, "SCRYPT", nullptr));
    return set;
}

}  // namespace

const Algorithms *algorithms() {
    // Built once (function-local statics are initialised thread-safely) and
    // never freed: keys and contexts made from it may outlive any static
    // destructor, and the process's exit releases it.
    static const Algorithms *const set = [] {
        // Made once, whoever calls first: not left on that caller's queue.
        ErrorQueueGuard guard;
        std::unique_ptr<Algorithms> made = make_algorithms();
        return made->complete() ? made.release() : nullptr;
    }();
    return set;
}

}  // namespace corvsec::crypto::detail

namespace corvsec::crypto {

ErrorQueueGuard::ErrorQueueGuard() { ERR_set_mark(); }
ErrorQueueGuard::~ErrorQueueGuard() { ERR_pop_to_mark(); }

}  // namespace corvsec::crypto
