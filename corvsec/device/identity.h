// Making a new device's identity, the same for every family: a fresh
// authority key that signs accreditations 0, 1, 2 and 9 of the device's key
// pairs and its certificate of a fresh 1024-bit escrow key, under a new
// random device identifier, and the escrow key file that carries the escrow
// authority's private key away from the device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "device/profile.h"

namespace corvsec::device {

inline constexpr std::size_t kDeviceIdSize = 16;
using DeviceId = std::array<std::uint8_t, kDeviceIdSize>;

// The scrypt cost of every escrow key file: the work of the default cost of
// a store's codes (2^15, 8, 1) within what OpenSSL lets an encrypted PKCS#8
// key use, whatever the cost of the device's own codes. Files written at
// other costs open all the same: the file names its own.
inline constexpr crypto::ScryptCost kEscrowKeyFileCost{14, 8, 2};

struct DeviceIdentity {
    Profile profile = Profile::long_key;
    DeviceId id{};  // the accreditations' serial
    Bytes authority_field;
    Bytes escrow_field;  // kEscrowFieldSize bytes
    Bytes escrow_info;   // kEscrowInfoSize bytes
    std::vector<std::pair<int, Bytes>> accreditations;  // numbers 0, 1, 2, 9 in this order
    Bytes escrow_certificate;
    // The escrow private key as encrypted PKCS#8 PEM under the administrator
    // code, at kEscrowKeyFileCost.
    SecretBytes escrow_key_file;
    // The authority's private key, for whatever else the family has it sign;
    // dropped as soon as that is done, so that no one can sign later.
    std::unique_ptr<crypto::RsaKey> authority;
};

// The public-key fields of key pairs 0, 1 and 2, in this order.
using KeyPairFields = std::array<Bytes, std::size(kKeyPairNumbers)>;

Code make_identity(Profile profile, const KeyPairFields &pair_fields, ByteView admin_code, DeviceIdentity &out);

}  // namespace corvsec::device
