// Keys derived from the access and administrator codes: scrypt at the cost
// the store records, within the bounds the store accepts.
#include "crypto/kdf.h"
#include "store/store_crypto.h"

namespace corvsec::store {
namespace {

constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{1} << 30;

}  // namespace

bool kdf_cost_acceptable(const KdfCost &cost) {
    if (cost.log2_n < 1 || cost.log2_n > 20) return false;
    if (cost.r < 1 || cost.r > 32 || cost.p < 1 || cost.p > 16) return false;
    return crypto::scrypt_memory(cost) <= kMaxScryptMemory;
}

Code derive_code_key(ByteView code, ByteView salt, const KdfCost &cost, SecretBytes &key) {
    if (!kdf_cost_acceptable(cost)) return Code::bad_argument;
    return crypto::scrypt_derive(code, salt, cost, kAeadKeySize, key);
}

}  // namespace corvsec::store
