// Public-key fields (crypto/rsa.h): RsaKey::from_public_field, and
// D_CPDECIPH through the C interface, which takes one from the caller.
// Properties:
//  - parsing gives ok or bad_format;
//  - it accepts exactly the fields that keep the rules, restated here: a
//    2-byte header for 66-byte fields and a 4-byte one otherwise, giving the
//    modulus size in bits (512 only with the 2-byte header, 512 to 16384),
//    then exactly that many bits of modulus, big-endian, top bit set, odd;
//  - a field that parses re-serializes to the same bytes, with the size it
//    announced;
//  - D_CPDECIPH refuses a field the parser refuses (code 12, or 1 when its
//    length is out of range), and with one it accepts it gives the same
//    block as the layer.
#include "corvsec.h"
#include "fuzz_support.h"

using namespace corvsec;

namespace {

bool follows_rules(ByteView field) {
    const std::size_t header = field.size() == 66 ? 2 : 4;
    if (field.size() < header) return false;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < header; ++i) bits = (bits << 8) | field[i];
    if ((header == 2) != (bits == 512) || bits < 512 || bits > 16384) return false;
    if (field.size() != header + (bits + 7) / 8) return false;
    const unsigned top_bit = (bits - 1) % 8;  // of the modulus' first byte
    return (field[header] >> top_bit) == 1 && (field.back() & 1) != 0;
}

void check_c_interface(ByteView field, const crypto::RsaKey *key) {
    const std::size_t k = key != nullptr ? key->modulus_size() : 64;
    Bytes block(k, 0);
    block.back() = 2;
    std::uint8_t status = 0xff;
    std::int32_t output_length = -1;
    std::uint8_t output[CORVSEC_MAX_BLOCK_SIZE] = {};
    const std::uint8_t none = 0;
    D_CPDECIPH(&status, fuzz::length_of(field), field.empty() ? &none : field.data(), fuzz::length_of(block),
               block.data(), &output_length, output);
    if (field.empty() || field.size() > CORVSEC_MAX_KEY_FIELD_SIZE) {
        FUZZ_CHECK(status == CORVSEC_BAD_ARGUMENT);
    } else if (key == nullptr) {
        FUZZ_CHECK(status == CORVSEC_BAD_FORMAT);
    } else {
        Bytes expected;
        FUZZ_CHECK(crypto::public_raw(*key, block, expected) == Code::ok);
        FUZZ_CHECK(status == CORVSEC_OK && output_length == fuzz::length_of(expected));
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), output));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const ByteView field(data, size);
    std::unique_ptr<crypto::RsaKey> key;
    const Code code = crypto::RsaKey::from_public_field(field, key);
    FUZZ_CHECK(code == Code::ok || code == Code::bad_format);
    FUZZ_CHECK((code == Code::ok) == follows_rules(field));
    FUZZ_CHECK((code == Code::ok) == (key != nullptr));
    if (key != nullptr) {
        const Bytes again = key->public_field();
        FUZZ_CHECK(std::equal(again.begin(), again.end(), field.begin(), field.end()));
        FUZZ_CHECK(!key->has_private());
        FUZZ_CHECK(key->modulus_size() == static_cast<std::size_t>(key->bits() + 7) / 8);
    }
    check_c_interface(field, key.get());
    return 0;
}
