// Finding, reading and writing a device's objects on a token (layout in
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

// The attributes that tell a value object of one form: class, token object,
// private or not, label, and CKA_APPLICATION (data) or CKA_CERTIFICATE_TYPE
// (certificates). Kept in place: the list points into this object.
class ValueAttributes {
public:
    ValueAttributes(Form form, const char *label, bool on_token = true);
    ValueAttributes(const ValueAttributes &) = delete;
    ValueAttributes &operator=(const ValueAttributes &) = delete;
    const std::vector<CK_ATTRIBUTE> &match() const { return match_; }
    // The attributes to create it with `value`: the match, CKA_VALUE, the
    // subject an X.509 certificate needs, and CKA_MODIFIABLE false unless
    // `modifiable_default`.
    std::vector<CK_ATTRIBUTE> creation(ByteView value, bool modifiable_default) const;

private:
    const FormTraits &spec_;
    CK_OBJECT_CLASS object_class_;
    CK_CERTIFICATE_TYPE certificate_type_;
    CK_BBOOL on_token_;
    CK_BBOOL private_;
    std::string application_ = kApplication;
    std::string label_;
    std::vector<CK_ATTRIBUTE> match_;
};

// True for the answers with which a token refuses an attribute it does not
// let a template set (CKA_MODIFIABLE false on many): the object is made
// again without it.
bool refuses_attribute(CK_RV rv);

// Every value object of `form` that is `object`.
Code find_value_objects(Session &session, Form form, const TokenObject &object,
                        std::vector<CK_OBJECT_HANDLE> &out);
// The value of the one such object: not_provisioned when there is none,
// store_corrupt when there are several.
Code read_value_object(Session &session, Form form, const TokenObject &object, Bytes &value);
// Creates it (a session object unless `on_token`), not modifiable where the
// token allows that; `reason` names it when the token refuses.
Code create_value_object(Session &session, Form form, const TokenObject &object, ByteView value,
                         bool on_token, CK_OBJECT_HANDLE &out);

// The one key of class `object_class` (CKO_PRIVATE_KEY or CKO_PUBLIC_KEY) of
// pair `pair`: not_provisioned when absent, store_corrupt when several.
// Private keys are found only once the user is logged in.
Code find_key(Session &session, CK_OBJECT_CLASS object_class, int pair, CK_OBJECT_HANDLE &out);
// Every token object, of any class, that bears one of the device's labels.
Code find_device_objects(Session &session, std::vector<CK_OBJECT_HANDLE> &out);

// Where a device is on the token before any login: the public form whose
// device record is there; else, when key pair 0's public key is, the
// private form (its values read once logged in). not_provisioned when
// neither; store_corrupt when records of two forms are there.
Code find_device_form(Session &session, Form &form);
// The profile of the key pairs on the token, told by public key 0's size.
Code profile_of_keys(Session &session, device::Profile &profile);

// The identity of a provisioned token, checked as the disk store's is:
// not_provisioned when the device record or any object is missing,
// store_corrupt when one is malformed, the record names another form, or an
// accreditation or the escrow certificate does not verify under the
// authority key.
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
Code read_identity(Session &session, Form form, TokenIdentity &out);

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
