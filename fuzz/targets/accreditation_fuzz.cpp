// Accreditations (device/accreditation.h, store/FORMAT.md) checked against
// an authority key made by this process. Properties:
//  - the check gives ok or invalid_accreditation;
//  - with the signature the authority made over the input's signed bytes
//    (variant bit 1), the check passes exactly when the bytes keep every
//    rule of the layout, restated here from FORMAT.md;
//  - every accreditation that checks was made by the authority key: one the
//    authority did not sign never checks, one it signed does not check under
//    another key, and changing any one of its bytes makes it fail.
//
// Input: byte 0: bit 0 short-key profile, bit 1 sign with the authority,
// bit 2 add one byte after the signature; then the accreditation.
#include <algorithm>
#include <array>

#include "device/accreditation.h"
#include "fuzz_support.h"

using namespace corvsec;
using device::Profile;

namespace {

bool be_equals(ByteView bytes, std::size_t at, std::size_t size, std::uint32_t value) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | bytes[at + i];
    return v == value;
}

// A public-key field of a key of `bits`: header (2 bytes for 512 bits, 4
// otherwise) with the size, then an odd modulus whose top bit is set.
bool field_follows_rules(ByteView field, int bits) {
    const std::size_t header = bits == 512 ? 2 : 4;
    const std::size_t modulus = static_cast<std::size_t>(bits) / 8;
    return field.size() == header + modulus &&
           be_equals(field, 0, header, static_cast<std::uint32_t>(bits)) &&
           (field[header] & 0x80) != 0 && (field.back() & 1) != 0;
}

bool follows_layout(ByteView a, Profile profile) {
    const bool short_key = profile == Profile::short_key;
    const std::size_t field_size = short_key ? 66 : 132;
    const std::size_t signature_size = short_key ? 64 : 128;
    if (a.size() != 37 + field_size + 1 + signature_size) return false;
    const std::array<std::uint8_t, 4> magic{'C', 'V', 'A', 'C'};
    if (!std::equal(magic.begin(), magic.end(), a.begin()) || a[4] != 1) return false;
    const int number = a[5];
    if (number != 0 && number != 1 && number != 2 && number != 9) return false;
    if (a[6] != (number == 9 ? 0 : number) || a[7] != (number == 9 ? 4 : 3)) return false;
    const int bits = short_key ? 512 : 1024;
    if (!be_equals(a, 8, 2, static_cast<std::uint32_t>(bits))) return false;
    if (a[34] != (short_key ? 1 : 2) || a[35] != 0 || a[36] != 0) return false;
    return field_follows_rules(a.subspan(37, field_size), bits) && a[37 + field_size] == signature_size;
}

Code check(const crypto::RsaKey &authority, Profile profile, ByteView a) {
    const Code code = device::check_accreditation_bytes(authority, profile, a);
    FUZZ_CHECK(code == Code::ok || code == Code::invalid_accreditation);
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const Profile profile = (variant & 1) != 0 ? Profile::short_key : Profile::long_key;
    const int bits = device::key_bits(profile);
    const crypto::RsaKey &authority = fuzz::process_key(bits, 0);
    const ByteView given = in.rest();
    Bytes a(given.begin(), given.end());

    const bool signed_here = (variant & 2) != 0;
    if (signed_here) {
        const std::size_t signed_size = device::kAccreditationHeaderSize + device::public_field_size(profile);
        a.resize(signed_size + 1);
        Bytes signature;
        FUZZ_CHECK(crypto::sign(authority, ByteView(a).first(signed_size), signature) == Code::ok);
        a.insert(a.end(), signature.begin(), signature.end());
    }
    if ((variant & 4) != 0) a.push_back(0);

    const Code code = check(authority, profile, a);
    if (signed_here) FUZZ_CHECK((code == Code::ok) == follows_layout(a, profile));
    if (code != Code::ok) return 0;
    FUZZ_CHECK(signed_here);
    FUZZ_CHECK(check(fuzz::process_key(bits, 1), profile, a) == Code::invalid_accreditation);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] ^= 0x01;
        FUZZ_CHECK(check(authority, profile, a) == Code::invalid_accreditation);
        a[i] ^= 0x01;
    }
    return 0;
}
