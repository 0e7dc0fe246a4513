// Making and checking accreditations; the layout is described in
// accreditation.h and FORMAT.md.
#include "device/accreditation.h"

#include <algorithm>
#include <array>


namespace corvsec::device {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'C', 'V', 'A', 'C'};
// Written into the accreditation header and the escrow certificate header alike, so a new value
// makes the checks below refuse everything issued under the old one.
constexpr std::uint8_t kLayoutVersion = 1;
constexpr std::uint8_t kUsageSignature = 1, kUsageAuthentication = 2, kUsageKeyExchange = 4;
constexpr std::size_t kSerialSize = 16;

// Field offsets inside the 37-byte header.
constexpr std::size_t kVersionAt = 4, kNumberAt = 5, kPairAt = 6, kUsageAt = 7, kBitsAt = 8,
                      kProfileAt = 34, kReservedAt = 35;

// Accreditation 9 marks pair 0 for key exchange; 0, 1 and 2 serve signature
// and authentication.
std::uint8_t usage_of(int number) {
    // Signature and authentication combine to 1 | 2 = 3, key exchange stands alone as 4.
    // header_is_sane() compares the whole byte, so an extra bit is refused as well.
    return number == 9 ? kUsageKeyExchange : static_cast<std::uint8_t>(kUsageSignature | kUsageAuthentication);
}

// The authority's modulus has the size of the profile's key pairs, and a signature is one modulus
// long, so the profile alone gives the length.
std::size_t signature_size(Profile profile) { return modulus_size(profile); }

void put_be(Bytes &out, std::uint64_t value, int bytes) {
    // Most significant byte first: 1024 in two bytes becomes 04 00.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_be(ByteView in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    // There is no bounds test here; the caller must know that `at + bytes` lies within `in`.
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[at + static_cast<std::size_t>(i)];
    return value;
}

// Reads fixed offsets up to 36 without a length test, so check_accreditation_bytes() compares the
// size first. The serial and the issue time are not judged here; only the signature vouches for
// them.
bool header_is_sane(Profile profile, ByteView a) {
    if (!std::equal(kMagic.begin(), kMagic.end(), a.begin())) return false;
    if (a[kVersionAt] != kLayoutVersion) return false;
    int number = a[kNumberAt];
    int pair = key_pair_of_accreditation(number);
    // The number comes from the bytes under test. An unknown one such as 3 gives pair -1 and must
    // stop here, because usage_of() would treat it like 0, 1 or 2.
    if (pair < 0 || a[kPairAt] != pair) return false;
    if (a[kUsageAt] != usage_of(number)) return false;
    if (get_be(a, kBitsAt, 2) != static_cast<std::uint64_t>(key_bits(profile))) return false;
    if (a[kProfileAt] != profile_byte(profile)) return false;
    return a[kReservedAt] == 0 && a[kReservedAt + 1] == 0;
}

// A well-formed field is the one its key gives back, so checking it needs no
// key: a device's fields are checked at every open and presentation.
bool field_is_well_formed(Profile profile, ByteView field) {
    int bits = 0;
    // A field that is well formed in itself is still refused when its modulus is not of the
    // profile's size.
    return crypto::check_public_field(field, bits) == Code::ok && bits == key_bits(profile);
}

}  // namespace

// Returns a view into the caller's bytes, valid only as long as they are, and relies on the length
// having been checked before.
ByteView accreditation_field(Profile profile, ByteView accreditation) {
    return accreditation.subspan(kAccreditationHeaderSize, public_field_size(profile));
}

// Builds header and field in one buffer, signs exactly those bytes, then appends the length byte
// and the signature. `out` is assigned only at the end, so a failure leaves it as it was.
Code make_accreditation(const crypto::RsaKey &authority, Profile profile,
                        const AccreditationSubject &subject, Bytes &out) {
    int pair = key_pair_of_accreditation(subject.number);
    if (pair < 0 || subject.serial.size() != kSerialSize ||
        subject.public_field.size() != public_field_size(profile) ||
        authority.modulus_size() != signature_size(profile))
        return Code::bad_argument;

    // The order of the appends is the layout that header_is_sane() reads back by offset: 4 + 1 + 1
    // + 1 + 1 + 2 + 16 + 8 + 1 + 2 = 37 bytes before the field.
    Bytes a(kMagic.begin(), kMagic.end());
    a.push_back(kLayoutVersion);
    a.push_back(static_cast<std::uint8_t>(subject.number));
    a.push_back(static_cast<std::uint8_t>(pair));
    a.push_back(usage_of(subject.number));
    put_be(a, static_cast<std::uint64_t>(key_bits(profile)), 2);
    a.insert(a.end(), subject.serial.begin(), subject.serial.end());
    put_be(a, subject.issued, 8);
    a.push_back(profile_byte(profile));
    put_be(a, 0, 2);
    a.insert(a.end(), subject.public_field.begin(), subject.public_field.end());

    Bytes signature;
    // Must run before the length byte is appended, since the check verifies header and field only.
    // That is at least 37 + 66 = 103 bytes, more than 64 - 11 = 53, so sign() takes its PSS path.
    if (Code code = crypto::sign(authority, a, signature); code != Code::ok) return code;
    if (signature.size() != signature_size(profile)) return Code::internal_error;
    a.push_back(static_cast<std::uint8_t>(signature.size()));
    a.insert(a.end(), signature.begin(), signature.end());
    out = std::move(a);
    return Code::ok;
}

Code check_accreditation_bytes(const crypto::RsaKey &authority, Profile profile, ByteView a) {
    // The exact size makes every later offset valid; for the short profile it is 37 + 66 + 1 + 64
    // = 168.
    if (a.size() != accreditation_size(profile)) return Code::invalid_accreditation;
    if (!header_is_sane(profile, a)) return Code::invalid_accreditation;
    std::size_t signed_size = kAccreditationHeaderSize + public_field_size(profile);
    if (!field_is_well_formed(profile, accreditation_field(profile, a))) return Code::invalid_accreditation;
    // The length byte lies outside the signed bytes, so the signature does not cover it and it is
    // compared by itself.
    if (a[signed_size] != signature_size(profile)) return Code::invalid_accreditation;
    Bytes recovered;
    // Whatever code verify() fails with becomes invalid_accreditation. `recovered` is filled
    // because verify() demands it, and is not used.
    if (crypto::verify(authority, a.first(signed_size), a.subspan(signed_size + 1), recovered) != Code::ok)
        return Code::invalid_accreditation;
    return Code::ok;
}

namespace {

constexpr std::array<std::uint8_t, 4> kEscrowMagic{'C', 'V', 'E', 'C'};

// Gives 4 + 1 + 1 + 2 + 16 = 24 bytes only for a 16-byte serial, which both callers test
// beforehand.
Bytes escrow_certificate_header(Profile profile, ByteView serial) {
    Bytes header(kEscrowMagic.begin(), kEscrowMagic.end());
    header.push_back(kLayoutVersion);
    header.push_back(profile_byte(profile));
    put_be(header, 0, 2);
    header.insert(header.end(), serial.begin(), serial.end());
    return header;
}

}  // namespace

std::size_t escrow_certificate_size(Profile profile) {
    return kEscrowCertificateHeaderSize + signature_size(profile);
}

// The escrow field is signed but not stored: the message is 24 + 132 = 156 bytes, while the
// certificate keeps just the header and the signature. Whoever checks it must therefore supply the
// same field.
Code make_escrow_certificate(const crypto::RsaKey &authority, Profile profile, ByteView serial,
                             ByteView escrow_field, Bytes &out) {
    if (serial.size() != kSerialSize || escrow_field.size() != kEscrowFieldSize ||
        authority.modulus_size() != signature_size(profile))
        return Code::bad_argument;
    Bytes certificate = escrow_certificate_header(profile, serial);
    Bytes message = certificate;
    message.insert(message.end(), escrow_field.begin(), escrow_field.end());
    Bytes signature;
    CORVSEC_TRY(crypto::sign(authority, message, signature));
    if (signature.size() != signature_size(profile)) return Code::internal_error;
    certificate.insert(certificate.end(), signature.begin(), signature.end());
    out = std::move(certificate);
    return Code::ok;
}

Code check_escrow_certificate(const crypto::RsaKey &authority, Profile profile, ByteView serial,
                              ByteView escrow_field, ByteView certificate) {
    // Wrong sizes count as an invalid certificate here, whereas make_escrow_certificate() calls
    // them a bad argument. The size test also keeps the comparison and the subspan below within
    // the certificate.
    if (serial.size() != kSerialSize || escrow_field.size() != kEscrowFieldSize ||
        certificate.size() != escrow_certificate_size(profile))
        return Code::invalid_accreditation;
    // The expected header is rebuilt from the caller's profile and serial, so one comparison
    // covers magic, version, profile, reserved bytes and serial without parsing the certificate.
    const Bytes header = escrow_certificate_header(profile, serial);
    if (!std::equal(header.begin(), header.end(), certificate.begin())) return Code::invalid_accreditation;
    Bytes message = header;
    message.insert(message.end(), escrow_field.begin(), escrow_field.end());
    Bytes recovered;
    if (crypto::verify(authority, message, certificate.subspan(kEscrowCertificateHeaderSize), recovered) !=
        Code::ok)
        return Code::invalid_accreditation;
    return Code::ok;
}

}  // namespace corvsec::device
