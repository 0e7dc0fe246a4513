/*
 * Turns a profile into key bits, sizes and its stored byte, and back again. The sizes all build on
 * key_bits(), so a change there moves the accreditation layout too.
 */
#include "device/profile.h"

#include "crypto/hash.h"

namespace corvsec::device {

int key_bits(Profile profile) { return profile == Profile::short_key ? 512 : 1024; }

std::size_t modulus_size(Profile profile) { return static_cast<std::size_t>(key_bits(profile) / 8); }

std::size_t public_field_size(Profile profile) {
    return crypto::field_header_size(key_bits(profile)) + modulus_size(profile);
}

std::size_t accreditation_size(Profile profile) {
    // Header, field, length byte and signature: 37 + 132 + 1 + 128 = 298 for the long profile.
    return kAccreditationFieldOffset + public_field_size(profile) + 1 + modulus_size(profile);
}

std::uint8_t profile_byte(Profile profile) { return profile == Profile::short_key ? 1 : 2; }

bool profile_from_byte(std::uint8_t byte, Profile &profile) {
    // `profile` keeps its old value when the byte is refused.
    if (byte != 1 && byte != 2) return false;
    profile = byte == 1 ? Profile::short_key : Profile::long_key;
    return true;
}

bool profile_from_bits(int bits, Profile &profile) {
    for (Profile candidate : {Profile::short_key, Profile::long_key})
        if (key_bits(candidate) == bits) {
            profile = candidate;
            return true;
        }
    return false;
}

int key_pair_of_accreditation(int number) {
    if (number == 9) return 0;
    if (number >= 0 && number <= 2) return number;
    // Callers must test for -1 before using the result as an index.
    return -1;
}

Bytes make_escrow_info(ByteView escrow_field, int escrow_bits) {
    Bytes info;
    const auto bits = static_cast<std::uint32_t>(escrow_bits);
    // Big-endian, so 1024 gives 00 00 04 00; the 20-byte SHA-1 then brings the total to 24.
    for (int i = 3; i >= 0; --i) info.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    const Bytes fingerprint = crypto::sha1(escrow_field);
    info.insert(info.end(), fingerprint.begin(), fingerprint.end());
    return info;
}

}  // namespace corvsec::device
