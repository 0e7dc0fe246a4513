#include "crypto/kdf.h"

#include <openssl/core_names.h>

#include "core/failure.h"
#include "crypto/openssl_context.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kMaxDerivedSize = 1024;
constexpr std::uint32_t kMaxFactor = std::uint32_t{1} << 16;
// Room above scrypt's own arrays for OpenSSL's bookkeeping.
constexpr std::uint64_t kMemorySlack = std::uint64_t{1} << 20;

bool cost_in_bounds(const ScryptCost &cost) {
    return cost.log2_n >= 1 && cost.log2_n <= 40 && cost.r >= 1 && cost.r <= kMaxFactor && cost.p >= 1 &&
           cost.p <= kMaxFactor;
}

// OpenSSL takes a non-const pointer but only reads the bytes; an empty
// input still needs an address.
void *readable(ByteView bytes) {
    static unsigned char empty = 0;
    return bytes.empty() ? static_cast<void *>(&empty) : const_cast<std::uint8_t *>(bytes.data());
}

}  // namespace

std::uint64_t scrypt_memory(const ScryptCost &cost) {
    const std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    return 128ull * cost.r * (n + 2) + 128ull * cost.r * cost.p;
}

Code scrypt_derive(ByteView secret, ByteView salt, const ScryptCost &cost, std::size_t size, SecretBytes &key) {
    if (size < 1 || size > kMaxDerivedSize || !cost_in_bounds(cost))
        return CORVSEC_FAIL(Code::bad_argument, "scrypt cost or size out of bounds");
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr) return CORVSEC_FAIL(Code::internal_error, "OpenSSL algorithms unavailable");
    Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(set->scrypt.get()));
    if (!ctx) return CORVSEC_FAIL(Code::internal_error, "scrypt context not made");

    std::uint64_t n = std::uint64_t{1} << cost.log2_n;
    std::uint32_t r = cost.r, p = cost.p;
    std::uint64_t maxmem = scrypt_memory(cost) + kMemorySlack;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, readable(secret), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readable(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes derived(size);
    if (EVP_KDF_derive(ctx.get(), derived.data(), derived.size(), params) != 1)
        return CORVSEC_FAIL(Code::internal_error, "scrypt derivation failed in OpenSSL");
    key = std::move(derived);
    return Code::ok;
}

}  // namespace corvsec::crypto
