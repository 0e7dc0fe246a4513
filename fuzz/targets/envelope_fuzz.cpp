// Key envelopes (crypto::envelope_open). The input is the block the envelope
// deciphers to: the target enciphers it with the public key (raw RSA), so the
// fuzzer steers the padding check itself. Properties:
//  - opening gives ok or bad_format, and on failure both outputs are empty;
//  - it opens exactly the blocks of the form 00 02, at least 8 nonzero bytes,
//    00, material (restated here from PKCS#1 v1.5), hands back the whole
//    block and, as material, the bytes after the first zero;
//  - material of a size envelope_seal takes (1 to k - 11 bytes) sealed again
//    opens to the same material.
//
// Input: byte 0: bit 0 short-key profile; then the block (cut or filled
// with zeros to the modulus size).
#include "fuzz_support.h"

using namespace corvsec;

namespace {

constexpr std::size_t kMinPadding = 8;

// The material of a type-2 block, or false.
bool type2_material(ByteView block, ByteView &material) {
    if (block.size() < 2 || block[0] != 0x00 || block[1] != 0x02) return false;
    std::size_t zero = 2;
    while (zero < block.size() && block[zero] != 0) ++zero;
    if (zero == block.size() || zero - 2 < kMinPadding) return false;
    material = block.subspan(zero + 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const crypto::RsaKey &key = fuzz::variant_key(in.byte());
    const std::size_t k = key.modulus_size();
    const Bytes block = in.exactly(k);
    Bytes envelope;
    if (crypto::public_raw(key, block, envelope) != Code::ok) return 0;  // not below the modulus

    SecretBytes opened_block, material;
    const Code code = crypto::envelope_open(key, envelope, opened_block, material);
    FUZZ_CHECK(code == Code::ok || code == Code::bad_format);
    ByteView expected;
    const bool well_formed = type2_material(block, expected);
    FUZZ_CHECK((code == Code::ok) == well_formed);
    if (code != Code::ok) {
        FUZZ_CHECK(opened_block.empty() && material.empty());
        return 0;
    }
    FUZZ_CHECK(ByteView(opened_block).size() == k &&
               std::equal(opened_block.begin(), opened_block.end(), block.begin()));
    FUZZ_CHECK(std::equal(material.begin(), material.end(), expected.begin(), expected.end()));

    if (material.empty() || material.size() + 11 > k) return 0;
    Bytes resealed;
    FUZZ_CHECK(crypto::envelope_seal(key, material, resealed) == Code::ok);
    SecretBytes block_again, material_again;
    FUZZ_CHECK(crypto::envelope_open(key, resealed, block_again, material_again) == Code::ok);
    FUZZ_CHECK(material_again == material);
    return 0;
}
