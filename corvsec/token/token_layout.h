// How a token holds a corvsec device (FORMAT.md beside this file has the
// whole layout): every object is a token object whose label starts with
// "corvsec ".
//
//   label                        class             value / key
//   corvsec key N (N = 0, 1, 2)  private key       RSA, CKA_ID = N (one byte);
//                                                  sensitive, not extractable
//   corvsec key N                public key        the matching public key
//   corvsec accreditation N      value object      accreditation N (0, 1, 2, 9)
//   corvsec authority key        value object      the accreditation authority's
//                                                  public-key field
//   corvsec escrow key           value object      the escrow public-key field
//   corvsec escrow certificate   value object      the authority's certificate of
//                                                  the escrow key
//   corvsec identity seal        value object      key pair 0's signature over the
//                                                  device's public identity
//   corvsec device               value object      the device record, written last
//
// The value objects take the first form the token accepts: public data
// objects (CKA_APPLICATION "corvsec"), public certificate objects of a type
// of corvsec's own, public X.509 certificate objects, or private data
// objects, readable only once the user is logged in.
//
// Device record, 24 bytes: "CVTK", layout (1: public data objects; 2: the
// form in byte 6), profile (1 short-key, 2 long-key), form (0 in layout 1),
// 1 byte zero, 16-byte device identifier (the serial inside the
// accreditations).
#pragma once

#include <p11-kit/pkcs11.h>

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

// One of the device's objects: its label, and the literal reasons that name
// it when the token refuses or fails a call on it.
struct TokenObject {
    const char *label;
    const char *create_refused;  // C_CreateObject (C_GenerateKeyPair for keys)
    const char *find_failed;
    const char *read_failed;
};
#define CORVSEC_TOKEN_OBJECT(label, name, create)                                          \
    ::corvsec::token::TokenObject {                                                        \
        label, create " refused " name, "searching the token for " name " failed",         \
            "C_GetAttributeValue failed on " name                                          \
    }
inline constexpr TokenObject kDeviceObject =
    CORVSEC_TOKEN_OBJECT("corvsec device", "the device record", "C_CreateObject");
inline constexpr TokenObject kAuthorityObject =
    CORVSEC_TOKEN_OBJECT("corvsec authority key", "the authority key", "C_CreateObject");
inline constexpr TokenObject kEscrowObject =
    CORVSEC_TOKEN_OBJECT("corvsec escrow key", "the escrow key", "C_CreateObject");
inline constexpr TokenObject kEscrowCertificateObject =
    CORVSEC_TOKEN_OBJECT("corvsec escrow certificate", "the escrow certificate", "C_CreateObject");
inline constexpr TokenObject kIdentitySealObject =
    CORVSEC_TOKEN_OBJECT("corvsec identity seal", "the identity seal", "C_CreateObject");
// Accreditation 0, 1, 2 or 9; key pair 0, 1 or 2 (anything else is a
// programming fault: pair 0 or accreditation 0 is answered).
const TokenObject &accreditation_object(int number);
const TokenObject &key_object(int pair);

std::string key_label(int pair);              // "corvsec key 0"
std::string accreditation_label(int number);  // "corvsec accreditation 9"

// The forms the value objects can take, in the order provisioning tries them.
enum class Form : std::uint8_t { data = 1, own_certificate = 2, x509_certificate = 3, private_data = 4 };
struct FormTraits {
    Form form;
    const char *name;  // "public data objects"
    CK_OBJECT_CLASS object_class;
    CK_CERTIFICATE_TYPE certificate_type;  // for CKO_CERTIFICATE
    bool is_private;
};
// corvsec's own certificate type, in the vendor-defined range ("CVSC").
inline constexpr CK_CERTIFICATE_TYPE kOwnCertificateType = CKC_VENDOR_DEFINED | 0x43565343UL;
inline constexpr FormTraits kForms[] = {
    {Form::data, "public data objects", CKO_DATA, 0, false},
    {Form::own_certificate, "public certificate objects of corvsec's own type", CKO_CERTIFICATE,
     kOwnCertificateType, false},
    {Form::x509_certificate, "public X.509 certificate objects", CKO_CERTIFICATE, CKC_X_509, false},
    {Form::private_data, "private data objects, read after login", CKO_DATA, 0, true},
};
const FormTraits &form_spec(Form form);

inline constexpr std::size_t kDeviceIdSize = 16;
inline constexpr std::size_t kDeviceRecordSize = 24;

struct DeviceRecord {
    device::Profile profile = device::Profile::long_key;
    Form form = Form::data;
    std::array<std::uint8_t, kDeviceIdSize> id{};
};

// Layout 1 for the data form (the bytes tokens provisioned before the other
// forms hold), layout 2 otherwise.
Bytes encode_device_record(const DeviceRecord &record);
// store_corrupt for anything but a well-formed record of layout 1 or 2.
Code decode_device_record(ByteView bytes, DeviceRecord &out);

}  // namespace corvsec::token
