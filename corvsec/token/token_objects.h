// Finding and reading a device's objects on a token (layout in
// token_layout.h), and the checked public identity they make up.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/rsa.h"
#include "token/pkcs11_module.h"
#include "token/token_layout.h"

namespace corvsec::token {

// An attribute whose value is the bytes of `text` (which must outlive it).
CK_ATTRIBUTE text_attribute(CK_ATTRIBUTE_TYPE type, const std::string &text);

// Every corvsec data object labelled `label`.
Code find_data_objects(Session &session, const std::string &label,
                       std::vector<CK_OBJECT_HANDLE> &out);
// The value of the one data object labelled `label`: not_provisioned when
// there is none, store_corrupt when there are several.
Code read_data_object(Session &session, const std::string &label, Bytes &value);
// The one key of class `object_class` (CKO_PRIVATE_KEY or CKO_PUBLIC_KEY) of
// pair `pair`: not_provisioned when absent, store_corrupt when several.
// Private keys are found only once the user is logged in.
Code find_key(Session &session, CK_OBJECT_CLASS object_class, int pair, CK_OBJECT_HANDLE &out);
// Every token object, of any class, that bears one of the device's labels.
Code find_device_objects(Session &session, std::vector<CK_OBJECT_HANDLE> &out);

// The public identity of a provisioned token, checked as the disk store's
// is: not_provisioned when the device record or any object is missing,
// store_corrupt when one is malformed or an accreditation does not verify
// under the authority key.
struct TokenIdentity {
    DeviceRecord record;
    Bytes authority_field;
    Bytes escrow_field;
    Bytes escrow_certificate;  // checked under the authority key on reading
    Bytes escrow_info;
    std::vector<std::pair<int, Bytes>> accreditations;  // 0, 1, 2, 9
    Bytes identity_seal;       // checked once the private keys are found
    std::unique_ptr<crypto::RsaKey> authority;
};
Code read_identity(Session &session, TokenIdentity &out);

// What the identity seal signs: "CVTI", then the device record, the
// authority's field, the escrow field, the escrow certificate and the four
// accreditations. Key pair 0 signs it when the device is provisioned (with
// crypto::sign's scheme), so that only the holder of that private key could
// have put this authority and escrow key beside it: replacing the public
// objects, which many tokens allow without the PIN, is found at V_CODE.
Bytes identity_message(const TokenIdentity &identity);

// The public-key field of an RSA key on the token, public or private (a
// private key's modulus and exponent are not secret); exponent 65537:
// store_corrupt for another exponent or size.
Code public_field_of_key(Session &session, CK_OBJECT_HANDLE public_key, Bytes &field);

}  // namespace corvsec::token
