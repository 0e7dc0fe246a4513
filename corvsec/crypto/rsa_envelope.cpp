// Key envelopes: PKCS#1 v1.5 encryption (block type 2) of key material.
// Opening decrypts without padding and checks the block
//     00 02 PS (>= 8 nonzero bytes) 00 material
// without branching on its contents, so timing does not tell which part of
// the check failed.
#include <openssl/rsa.h>

#include "crypto/rsa_parts.h"

namespace corvsec::crypto {
namespace {

constexpr std::size_t kPaddingOverhead = 11;  // 00 02, >= 8 bytes PS, 00

// All-ones when x == 0, else zero; branch-free.
std::uint32_t zero_mask(std::uint32_t x) {
    return static_cast<std::uint32_t>(0) - ((~x & (x - 1)) >> 31);
}

// All-ones when a >= b (both below 2^31), else zero.
std::uint32_t at_least_mask(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(0) - (((a - b) >> 31) ^ 1);
}

// Index of the separating zero byte if `block` is a well-formed type-2 block,
// else 0 (never a valid separator position).
std::size_t type2_separator(ByteView block) {
    std::uint32_t good = zero_mask(block[0]) & zero_mask(block[1] ^ 0x02u);
    std::uint32_t found = 0;
    std::uint32_t separator = 0;
    for (std::size_t i = 2; i < block.size(); ++i) {
        std::uint32_t is_zero = zero_mask(block[i]);
        separator |= ~found & is_zero & static_cast<std::uint32_t>(i);
        found |= is_zero;
    }
    good &= found;
    good &= at_least_mask(separator, 2 + 8);  // PS is at least 8 bytes
    return static_cast<std::size_t>(separator & good);
}

}  // namespace

Code envelope_seal(const RsaKey &key, ByteView material, Bytes &envelope) {
    envelope.clear();
    if (material.data() == nullptr || material.empty() || material.size() + kPaddingOverhead > key.modulus_size())
        return Code::bad_argument;
    detail::ContextLease ctx;
    CORVSEC_TRY(key.parts().lease(detail::RsaOperation::encrypt_type2, ctx));
    Bytes out(key.modulus_size());
    std::size_t len = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, material.data(), material.size()) != 1 || len != out.size()) {
        ctx.discard();
        return Code::internal_error;
    }
    envelope = std::move(out);
    return Code::ok;
}

Code envelope_open(const RsaKey &key, ByteView envelope, SecretBytes &block,
                   SecretBytes &material) {
    block.clear();
    material.clear();
    if (!key.has_private()) return Code::bad_argument;
    if (envelope.data() == nullptr || !detail::below_modulus(key, envelope)) return Code::bad_format;
    SecretBytes recovered(key.modulus_size());
    CORVSEC_TRY(detail::raw_private(key, envelope, recovered.data()));
    std::size_t separator = type2_separator(recovered);
    if (separator == 0) return Code::bad_format;  // `recovered` is wiped on release
    material.assign(recovered.begin() + static_cast<std::ptrdiff_t>(separator) + 1,
                    recovered.end());
    block = std::move(recovered);
    return Code::ok;
}

}  // namespace corvsec::crypto
