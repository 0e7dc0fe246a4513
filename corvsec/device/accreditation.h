// Accreditations: certificates, signed by the device's authority key, of the
// public key of one key pair. Layout (big-endian):
//
//   0   4  magic "CVAC"
//   4   1  layout version (1)
//   5   1  accreditation number (0, 1, 2 or 9)
//   6   1  key pair number (0, 1, 2; 0 for accreditation 9)
//   7   1  usage bits: 1 signature, 2 authentication, 4 key exchange
//   8   2  modulus size of the certified key, in bits
//   10 16  serial: the device's identifier
//   26  8  issue time, seconds since 1970-01-01 UTC
//   34  1  profile (1 short-key, 2 long-key)
//   35  2  reserved, zero
//   37  F  public-key field of the key pair (66 or 132 bytes)
//   37+F 1 signature length in bytes (64 or 128)
//   38+F S authority's signature (crypto::sign) over bytes 0 .. 37+F-1
#pragma once

#include <cstdint>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "device/profile.h"

namespace corvsec::device {

inline constexpr std::size_t kAccreditationHeaderSize = kAccreditationFieldOffset;

struct AccreditationSubject {
    int number = 0;
    ByteView public_field;       // of the certified key pair
    ByteView serial;             // 16 bytes
    std::uint64_t issued = 0;    // seconds since 1970
};

Code make_accreditation(const crypto::RsaKey &authority, Profile profile,
                        const AccreditationSubject &subject, Bytes &out);
// ok, or invalid_accreditation for any fault of length, header, field or
// signature.
Code check_accreditation_bytes(const crypto::RsaKey &authority, Profile profile, ByteView accreditation);
// The public-key field inside an accreditation of the right length.
ByteView accreditation_field(Profile profile, ByteView accreditation);

// Escrow certificate: the authority's word that an escrow key belongs to the
// device, made with the accreditations and checked before the key is handed
// out. Layout (big-endian):
//
//   0   4  magic "CVEC"
//   4   1  layout version (1)
//   5   1  profile (1 short-key, 2 long-key)
//   6   2  reserved, zero
//   8  16  the device's identifier (the accreditations' serial)
//   24  S  authority's signature (crypto::sign) over bytes 0 .. 23 followed
//          by the escrow public-key field (132 bytes)
//
// The signed bytes begin with "CVEC" and are 156 long, so they never pass for
// an accreditation (which begins with "CVAC").
inline constexpr std::size_t kEscrowCertificateHeaderSize = 24;
std::size_t escrow_certificate_size(Profile profile);  // 88 or 152
Code make_escrow_certificate(const crypto::RsaKey &authority, Profile profile, ByteView serial,
                             ByteView escrow_field, Bytes &out);
// ok, or invalid_accreditation unless the certificate is the authority's for
// this escrow field, profile and serial.
Code check_escrow_certificate(const crypto::RsaKey &authority, Profile profile, ByteView serial,
                              ByteView escrow_field, ByteView certificate);

}  // namespace corvsec::device
