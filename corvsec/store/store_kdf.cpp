// Keys derived from the access and administrator codes with scrypt, fetched
// once in the crypto layer's library context.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/openssl_context.h"
#include "store/store_crypto.h"

namespace corvsec::store {
namespace {

constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{1} << 30;

// scrypt's working memory: the V array (128 r N bytes) and the B blocks
// (128 r p bytes).
std::uint64_t scrypt_memory(const KdfCost &cost) {
    std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    return 128ull * cost.r * n + 128ull * cost.r * cost.p;
}

}  // namespace

bool kdf_cost_acceptable(const KdfCost &cost) {
    if (cost.log2_n < 1 || cost.log2_n > 20) return false;
    if (cost.r < 1 || cost.r > 32 || cost.p < 1 || cost.p > 16) return false;
    return scrypt_memory(cost) <= kMaxScryptMemory;
}

Code derive_code_key(ByteView code, ByteView salt, const KdfCost &cost, SecretBytes &key) {
    if (!kdf_cost_acceptable(cost)) return Code::bad_argument;
    const crypto::detail::Algorithms *set = crypto::detail::algorithms();
    if (set == nullptr) return Code::internal_error;
    crypto::Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(set->scrypt.get()));
    if (!ctx) return Code::internal_error;

    std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    std::uint32_t r = cost.r, p = cost.p;
    std::uint64_t maxmem = scrypt_memory(cost) + (std::uint64_t{1} << 20);
    // OpenSSL takes a non-const pointer but only reads the code and salt.
    unsigned char empty = 0;
    void *pass = code.empty() ? static_cast<void *>(&empty) : const_cast<std::uint8_t *>(code.data());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass, code.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes derived(kAeadKeySize);
    if (EVP_KDF_derive(ctx.get(), derived.data(), derived.size(), params) != 1) return Code::internal_error;
    key = std::move(derived);
    return Code::ok;
}

}  // namespace corvsec::store
