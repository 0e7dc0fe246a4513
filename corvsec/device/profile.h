// What every corvsec device holds, whatever keeps it: the key profile, the
// numbering of key pairs and accreditations, and the sizes of the public
// items (accreditations, escrow information, public-key fields).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"

namespace corvsec::device {

enum class Profile { short_key, long_key };  // 512-bit or 1024-bit key pairs

inline constexpr int kAccreditationNumbers[] = {0, 1, 2, 9};
inline constexpr int kKeyPairNumbers[] = {0, 1, 2};

inline constexpr std::size_t kAccreditationFieldOffset = 37;
inline constexpr std::size_t kMaxAccreditationSize = 320;
// The escrow key pair is 1024-bit in both profiles.
inline constexpr int kEscrowKeyBits = 1024;
inline constexpr std::size_t kEscrowFieldSize = 132;
inline constexpr std::size_t kEscrowInfoSize = 24;

int key_bits(Profile profile);                    // 512 or 1024
std::size_t modulus_size(Profile profile);        // 64 or 128
std::size_t public_field_size(Profile profile);   // 66 or 132
std::size_t accreditation_size(Profile profile);  // 168 or 298
// 1 short-key, 2 long-key: the byte that names the profile in stored data.
std::uint8_t profile_byte(Profile profile);
// false for any byte but 1 or 2.
bool profile_from_byte(std::uint8_t byte, Profile &profile);
// The profile whose key pairs have this many bits; false for other sizes.
bool profile_from_bits(int bits, Profile &profile);

// The key pair that answers for key or accreditation `number` (9 is pair 0),
// or -1 for an unknown number.
int key_pair_of_accreditation(int number);

// Escrow information: the escrow key's modulus size in bits (4 bytes,
// big-endian), then the SHA-1 of its public-key field.
Bytes make_escrow_info(ByteView escrow_field, int escrow_bits);

}  // namespace corvsec::device
