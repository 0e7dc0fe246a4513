/*
 * Hashes a byte view in one EVP_Digest call with the shared SHA-256 algorithm object; a missing
 * set, a failed call or an unexpected length all end in the zero fill.
 */
#include "crypto/sha256.h"

#include "crypto/openssl_context.h"

namespace corvsec::crypto {

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    const detail::Algorithms *set = detail::algorithms();
    if (set == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), &size, set->sha256.get(), nullptr) != 1 ||
        size != kSha256Size)
        digest.fill(0);
    return digest;
}

}  // namespace corvsec::crypto
