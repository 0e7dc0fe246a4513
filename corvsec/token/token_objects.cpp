/*
 * Finds, creates and checks the objects that make up a device on a token. Value objects are
 * searched for with the same attribute template they are created from, so a form's search finds
 * what its creation made. Opening a device first settles the form with find_device_form; public
 * forms are then read by read_identity, while a private form gives only its key size until the
 * user is logged in. read_identity takes the record first, then the authority key, and checks the
 * certificate and accreditations against both. State lives in the caller's session and output
 * arguments.
 */
#include "token/token_objects.h"

#include <algorithm>

#include "device/accreditation.h"

namespace corvsec::token {
namespace {

// The subject of an X.509 certificate object: an empty name (DER).
constexpr CK_BYTE kEmptyName[] = {0x30, 0x00};

// No match means not_provisioned and several mean store_corrupt, so a duplicate label is never
// settled by picking one; `out` is set only for exactly one match.
Code the_one(const std::vector<CK_OBJECT_HANDLE> &found, CK_OBJECT_HANDLE &out) {
    if (found.empty()) return CORVSEC_FAIL(Code::not_provisioned, "a device object is missing from the token");
    if (found.size() > 1) return CORVSEC_FAIL(Code::store_corrupt, "two device objects bear one label");
    out = found.front();
    return Code::ok;
}

bool field_has_bits(ByteView field, int bits) {
    std::unique_ptr<crypto::RsaKey> key;
    return crypto::RsaKey::from_public_field(field, key) == Code::ok && key->bits() == bits;
}

}  // namespace

// The attribute borrows the string's buffer, so `text` must outlive each call that uses the
// attribute; a temporary passed here would leave a dangling pointer.
CK_ATTRIBUTE text_attribute(CK_ATTRIBUTE_TYPE type, const std::string &text) {
    return CK_ATTRIBUTE{type, const_cast<char *>(text.data()), text.size()};
}

ValueAttributes::ValueAttributes(Form form, const char *label, bool on_token)
    : spec_(form_spec(form)), object_class_(spec_.object_class), certificate_type_(spec_.certificate_type),
      on_token_(on_token ? CK_TRUE : CK_FALSE), private_(spec_.is_private ? CK_TRUE : CK_FALSE), label_(label) {
    // These entries point into this object's own members, so it must stay alive, and in place,
    // while a template taken from it is in use.
    match_ = {{CKA_CLASS, &object_class_, sizeof object_class_},
              {CKA_TOKEN, &on_token_, sizeof on_token_},
              {CKA_PRIVATE, &private_, sizeof private_},
              text_attribute(CKA_LABEL, label_)};
    // The two certificate forms share class and privacy, so only the certificate type keeps a
    // search for one from finding the other. The two data forms differ in CKA_PRIVATE.
    if (object_class_ == CKO_DATA) match_.push_back(text_attribute(CKA_APPLICATION, application_));
    else match_.push_back({CKA_CERTIFICATE_TYPE, &certificate_type_, sizeof certificate_type_});
}

std::vector<CK_ATTRIBUTE> ValueAttributes::creation(ByteView value, bool modifiable_default) const {
    // Static because the returned attributes keep its address after this method has ended.
    static CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> attributes = match_;
    attributes.push_back({CKA_VALUE, const_cast<std::uint8_t *>(value.data()), value.size()});
    // The class must be tested too: CKC_X_509 is 0, the same value the data forms carry as their
    // unused certificate type, so the type alone would give data objects a subject.
    if (certificate_type_ == CKC_X_509 && object_class_ == CKO_CERTIFICATE)
        attributes.push_back({CKA_SUBJECT, const_cast<CK_BYTE *>(kEmptyName), sizeof kEmptyName});
    if (!modifiable_default) attributes.push_back({CKA_MODIFIABLE, &no, sizeof no});
    return attributes;
}

// Answers that blame the template rather than the token or session; only for these is another
// template worth trying.
bool refuses_attribute(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT ||
           rv == CKR_ATTRIBUTE_READ_ONLY;
}

Code find_value_objects(Session &session, Form form, const TokenObject &object,
                        std::vector<CK_OBJECT_HANDLE> &out) {
    const ValueAttributes attributes(form, object.label);
    return session.find(attributes.match(), out, object.find_failed);
}

Code read_value_object(Session &session, Form form, const TokenObject &object, Bytes &value) {
    std::vector<CK_OBJECT_HANDLE> found;
    CORVSEC_TRY(find_value_objects(session, form, object, found));
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CORVSEC_TRY(the_one(found, handle));
    return session.attribute(handle, CKA_VALUE, value, object.read_failed);
}

Code create_value_object(Session &session, Form form, const TokenObject &object, ByteView value, bool on_token,
                         CK_OBJECT_HANDLE &out) {
    const ValueAttributes attributes(form, object.label, on_token);
    CK_FUNCTION_LIST &f = session.functions();
    // Asks for an unmodifiable object first. If the token refuses the template, the second try
    // leaves CKA_MODIFIABLE out and takes the token's default; other failures are reported without
    // a retry, and after a retry its answer is the one reported.
    std::vector<CK_ATTRIBUTE> fixed = attributes.creation(value, false);
    CK_RV rv = f.C_CreateObject(session.handle(), fixed.data(), fixed.size(), &out);
    if (refuses_attribute(rv)) {
        std::vector<CK_ATTRIBUTE> plain = attributes.creation(value, true);
        rv = f.C_CreateObject(session.handle(), plain.data(), plain.size(), &out);
    }
    return CORVSEC_CKR(rv, object.create_refused);
}

// Identifier and label must both match, so another application's RSA key with CKA_ID 0 is not
// taken for key pair 0. A private key is normally visible only after login.
Code find_key(Session &session, CK_OBJECT_CLASS object_class, int pair, CK_OBJECT_HANDLE &out) {
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL on_token = CK_TRUE;
    auto id = static_cast<CK_BYTE>(pair);
    const std::string label = key_label(pair);
    std::vector<CK_OBJECT_HANDLE> found;
    CORVSEC_TRY(session.find({{CKA_CLASS, &object_class, sizeof object_class},
                              {CKA_KEY_TYPE, &rsa, sizeof rsa},
                              {CKA_TOKEN, &on_token, sizeof on_token},
                              {CKA_ID, &id, sizeof id},
                              text_attribute(CKA_LABEL, label)},
                             found, key_object(pair).find_failed));
    return the_one(found, out);
}

Code find_device_objects(Session &session, std::vector<CK_OBJECT_HANDLE> &out) {
    out.clear();
    std::vector<std::string> labels = {kDeviceLabel, kAuthorityLabel, kEscrowLabel, kEscrowCertificateLabel,
                                       kIdentitySealLabel};
    for (int number : device::kAccreditationNumbers) labels.push_back(accreditation_label(number));
    for (int pair : device::kKeyPairNumbers) labels.push_back(key_label(pair));
    CK_BBOOL on_token = CK_TRUE;
    for (const std::string &label : labels) {
        std::vector<CK_OBJECT_HANDLE> found;
        // Matches by label alone, without class or form, so it gathers leftovers of any form, both
        // halves of a key pair and duplicates. Private objects appear only when the session is
        // logged in.
        CORVSEC_TRY(session.find({{CKA_TOKEN, &on_token, sizeof on_token}, text_attribute(CKA_LABEL, label)},
                                 found, "searching the token for corvsec objects failed"));
        out.insert(out.end(), found.begin(), found.end());
    }
    return Code::ok;
}

Code find_device_form(Session &session, Form &form) {
    bool found_one = false;
    for (const FormTraits &traits : kForms) {
        // Private objects cannot be seen before login, so their absence here would prove nothing.
        if (traits.is_private) continue;
        std::vector<CK_OBJECT_HANDLE> records;
        CORVSEC_TRY(find_value_objects(session, traits.form, kDeviceObject, records));
        if (records.empty()) continue;
        // Two records of the same form count as one here; read_value_object refuses them later.
        if (found_one) return CORVSEC_FAIL(Code::store_corrupt, "device records of two forms are on the token");
        found_one = true;
        form = traits.form;
    }
    if (found_one) return Code::ok;
    // With no public record, the public half of key pair 0 tells a private-form device from an
    // empty token, which answers not_provisioned. The form is inferred; the record confirms it
    // after login.
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (const Code code = find_key(session, CKO_PUBLIC_KEY, 0, key); code != Code::ok) return code;
    form = Form::private_data;
    return Code::ok;
}

// Works from the public key, so the profile is known without a login.
Code profile_of_keys(Session &session, device::Profile &profile) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CORVSEC_TRY(find_key(session, CKO_PUBLIC_KEY, 0, key));
    Bytes field;
    CORVSEC_TRY(public_field_of_key(session, key, field));
    for (device::Profile candidate : {device::Profile::short_key, device::Profile::long_key})
        if (field.size() == device::public_field_size(candidate)) {
            profile = candidate;
            return Code::ok;
        }
    return CORVSEC_FAIL(Code::store_corrupt, "key pair 0 is of neither profile's size");
}

Code read_identity(Session &session, Form form, TokenIdentity &out) {
    Bytes record_bytes;
    CORVSEC_TRY(read_value_object(session, form, kDeviceObject, record_bytes));
    TokenIdentity identity;
    CORVSEC_TRY(decode_device_record(record_bytes, identity.record));
    // The form byte must agree with the kind of object the record was found in: a record naming
    // form 3 inside a form 2 object is refused.
    if (identity.record.form != form)
        return CORVSEC_FAIL(Code::store_corrupt, "the device record names another form than its own");
    const device::Profile profile = identity.record.profile;

    CORVSEC_TRY(read_value_object(session, form, kAuthorityObject, identity.authority_field));
    // The order matters: `authority` is set by the parse, so its bit size may be read only after
    // that has succeeded.
    if (identity.authority_field.size() != device::public_field_size(profile) ||
        crypto::RsaKey::from_public_field(identity.authority_field, identity.authority) != Code::ok ||
        identity.authority->bits() != device::key_bits(profile))
        return CORVSEC_FAIL(Code::store_corrupt, "the authority key is malformed");

    CORVSEC_TRY(read_value_object(session, form, kEscrowObject, identity.escrow_field));
    if (identity.escrow_field.size() != device::kEscrowFieldSize ||
        !field_has_bits(identity.escrow_field, device::kEscrowKeyBits))
        return CORVSEC_FAIL(Code::store_corrupt, "the escrow key is malformed");
    identity.escrow_info = device::make_escrow_info(identity.escrow_field, device::kEscrowKeyBits);

    CORVSEC_TRY(read_value_object(session, form, kEscrowCertificateObject, identity.escrow_certificate));
    if (device::check_escrow_certificate(*identity.authority, profile, identity.record.id,
                                         identity.escrow_field, identity.escrow_certificate) != Code::ok)
        return CORVSEC_FAIL(Code::store_corrupt, "the escrow certificate does not verify under the authority key");

    for (int number : device::kAccreditationNumbers) {
        Bytes accreditation;
        CORVSEC_TRY(read_value_object(session, form, accreditation_object(number), accreditation));
        // The number check catches a genuine accreditation under the wrong label: accreditation 2
        // stored as accreditation 1 verifies, but its byte 5 is 2.
        if (device::check_accreditation_bytes(*identity.authority, profile, accreditation) != Code::ok ||
            accreditation[5] != number)
            return CORVSEC_FAIL(Code::store_corrupt, "an accreditation does not verify under the authority key");
        identity.accreditations.emplace_back(number, std::move(accreditation));
    }
    CORVSEC_TRY(read_value_object(session, form, kIdentitySealObject, identity.identity_seal));
    // Only the size is checked here; the token device verifies the signature at login, with the
    // key from accreditation 0.
    if (identity.identity_seal.size() != device::modulus_size(profile))
        return CORVSEC_FAIL(Code::store_corrupt, "the identity seal is of the wrong size");
    out = std::move(identity);
    return Code::ok;
}

// The exact bytes key pair 0 signs. Changing the tag, the order of the parts or the order of the
// accreditations would make the seals already on tokens fail.
Bytes identity_message(const TokenIdentity &identity) {
    Bytes message{'C', 'V', 'T', 'I'};
    const auto append = [&message](ByteView part) { message.insert(message.end(), part.begin(), part.end()); };
    append(encode_device_record(identity.record));
    append(identity.authority_field);
    append(identity.escrow_field);
    append(identity.escrow_certificate);
    for (const auto &entry : identity.accreditations) append(entry.second);
    return message;
}

// The device also passes private key handles here, to compare them with the accreditations, so the
// token must reveal modulus and exponent on those as well.
Code public_field_of_key(Session &session, CK_OBJECT_HANDLE public_key, Bytes &field) {
    Bytes modulus;
    Bytes exponent;
    CORVSEC_TRY(session.attribute(public_key, CKA_MODULUS, modulus, "C_GetAttributeValue failed on a key's modulus"));
    CORVSEC_TRY(session.attribute(public_key, CKA_PUBLIC_EXPONENT, exponent,
                                  "C_GetAttributeValue failed on a key's exponent"));
    // Leading zeros are dropped before comparing, so 00 01 00 01 and 01 00 01 both pass as 65537.
    const auto first = std::find_if(exponent.begin(), exponent.end(), [](std::uint8_t b) { return b != 0; });
    if (Bytes(first, exponent.end()) != Bytes{0x01, 0x00, 0x01})
        return CORVSEC_FAIL(Code::store_corrupt, "a key's public exponent is not 65537");
    const auto lead = std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; });
    const Bytes n(lead, modulus.end());
    if (n.empty() || n.size() > 2048) return CORVSEC_FAIL(Code::store_corrupt, "a key's modulus is malformed");
    // The bit size comes from the stripped length: 257 bytes with a leading 00 become 256 bytes,
    // so 2048 bits.
    const Bytes made = crypto::make_public_field(static_cast<int>(n.size()) * 8, n);
    std::unique_ptr<crypto::RsaKey> key;
    // Parsing the field and comparing it with the parsed key's own encoding ensures that later
    // byte comparisons with certified fields are meaningful.
    if (crypto::RsaKey::from_public_field(made, key) != Code::ok || key->public_field() != made)
        return CORVSEC_FAIL(Code::store_corrupt, "a key's modulus is malformed");
    field = std::move(made);
    return Code::ok;
}

}  // namespace corvsec::token
