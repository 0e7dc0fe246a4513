// How a token holds a corvsec device (FORMAT.md beside this file has the
// whole layout): every object is a token object whose label starts with
// "corvsec "; data objects also carry CKA_APPLICATION "corvsec".
//
//   label                        class             value / key
//   corvsec key N (N = 0, 1, 2)  private key       RSA, CKA_ID = N (one byte);
//                                                  sensitive, not extractable
//   corvsec key N                public key        the matching public key
//   corvsec accreditation N      data, public      accreditation N (0, 1, 2, 9)
//   corvsec authority key        data, public      the accreditation authority's
//                                                  public-key field
//   corvsec escrow key           data, public      the escrow public-key field
//   corvsec escrow certificate   data, public      the authority's certificate of
//                                                  the escrow key
//   corvsec identity seal        data, public      key pair 0's signature over the
//                                                  device's public identity
//   corvsec device               data, public      the device record, written last
//
// Device record, 24 bytes: "CVTK", layout 1, profile (1 short-key, 2
// long-key), 2 bytes zero, 16-byte device identifier (the serial inside the
// accreditations).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/code.h"
#include "core/secret.h"
#include "device/profile.h"

namespace corvsec::token {

inline constexpr char kApplication[] = "corvsec";
inline constexpr char kLabelPrefix[] = "corvsec ";
inline constexpr char kDeviceLabel[] = "corvsec device";
inline constexpr char kAuthorityLabel[] = "corvsec authority key";
inline constexpr char kEscrowLabel[] = "corvsec escrow key";
inline constexpr char kEscrowCertificateLabel[] = "corvsec escrow certificate";
inline constexpr char kIdentitySealLabel[] = "corvsec identity seal";

std::string key_label(int pair);                  // "corvsec key 0"
std::string accreditation_label(int number);      // "corvsec accreditation 9"

inline constexpr std::size_t kDeviceIdSize = 16;
inline constexpr std::size_t kDeviceRecordSize = 24;

struct DeviceRecord {
    device::Profile profile = device::Profile::long_key;
    std::array<std::uint8_t, kDeviceIdSize> id{};
};

Bytes encode_device_record(const DeviceRecord &record);
// store_corrupt for anything but a well-formed record of layout 1.
Code decode_device_record(ByteView bytes, DeviceRecord &out);

}  // namespace corvsec::token
