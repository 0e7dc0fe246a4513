#include "token/token_objects.h"

#include <algorithm>

#include "device/accreditation.h"

namespace corvsec::token {
namespace {

Code the_one(const std::vector<CK_OBJECT_HANDLE> &found, CK_OBJECT_HANDLE &out) {
    if (found.empty()) return Code::not_provisioned;
    if (found.size() > 1) return Code::store_corrupt;
    out = found.front();
    return Code::ok;
}

bool field_has_bits(ByteView field, int bits) {
    std::unique_ptr<crypto::RsaKey> key;
    return crypto::RsaKey::from_public_field(field, key) == Code::ok && key->bits() == bits;
}

}  // namespace

CK_ATTRIBUTE text_attribute(CK_ATTRIBUTE_TYPE type, const std::string &text) {
    return CK_ATTRIBUTE{type, const_cast<char *>(text.data()), text.size()};
}

Code find_data_objects(Session &session, const std::string &label,
                       std::vector<CK_OBJECT_HANDLE> &out) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL on_token = CK_TRUE;
    const std::string application = kApplication;
    return session.find({{CKA_CLASS, &data_class, sizeof data_class},
                         {CKA_TOKEN, &on_token, sizeof on_token},
                         text_attribute(CKA_APPLICATION, application),
                         text_attribute(CKA_LABEL, label)},
                        out);
}

Code read_data_object(Session &session, const std::string &label, Bytes &value) {
    std::vector<CK_OBJECT_HANDLE> found;
    CORVSEC_TRY(find_data_objects(session, label, found));
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CORVSEC_TRY(the_one(found, object));
    return session.attribute(object, CKA_VALUE, value);
}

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
                             found));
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
        CORVSEC_TRY(session.find({{CKA_TOKEN, &on_token, sizeof on_token}, text_attribute(CKA_LABEL, label)},
                                 found));
        out.insert(out.end(), found.begin(), found.end());
    }
    return Code::ok;
}

Code read_identity(Session &session, TokenIdentity &out) {
    Bytes record_bytes;
    CORVSEC_TRY(read_data_object(session, kDeviceLabel, record_bytes));
    TokenIdentity identity;
    CORVSEC_TRY(decode_device_record(record_bytes, identity.record));
    const device::Profile profile = identity.record.profile;

    CORVSEC_TRY(read_data_object(session, kAuthorityLabel, identity.authority_field));
    if (identity.authority_field.size() != device::public_field_size(profile) ||
        crypto::RsaKey::from_public_field(identity.authority_field, identity.authority) != Code::ok ||
        identity.authority->bits() != device::key_bits(profile))
        return Code::store_corrupt;

    CORVSEC_TRY(read_data_object(session, kEscrowLabel, identity.escrow_field));
    if (identity.escrow_field.size() != device::kEscrowFieldSize ||
        !field_has_bits(identity.escrow_field, device::kEscrowKeyBits))
        return Code::store_corrupt;
    identity.escrow_info = device::make_escrow_info(identity.escrow_field, device::kEscrowKeyBits);

    CORVSEC_TRY(read_data_object(session, kEscrowCertificateLabel, identity.escrow_certificate));
    if (device::check_escrow_certificate(*identity.authority, profile, identity.record.id,
                                         identity.escrow_field, identity.escrow_certificate) != Code::ok)
        return Code::store_corrupt;

    for (int number : device::kAccreditationNumbers) {
        Bytes accreditation;
        CORVSEC_TRY(read_data_object(session, accreditation_label(number), accreditation));
        if (device::check_accreditation_bytes(*identity.authority, profile, accreditation) != Code::ok ||
            accreditation[5] != number)
            return Code::store_corrupt;
        identity.accreditations.emplace_back(number, std::move(accreditation));
    }
    CORVSEC_TRY(read_data_object(session, kIdentitySealLabel, identity.identity_seal));
    if (identity.identity_seal.size() != device::modulus_size(profile)) return Code::store_corrupt;
    out = std::move(identity);
    return Code::ok;
}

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

Code public_field_of_key(Session &session, CK_OBJECT_HANDLE public_key, Bytes &field) {
    Bytes modulus;
    Bytes exponent;
    CORVSEC_TRY(session.attribute(public_key, CKA_MODULUS, modulus));
    CORVSEC_TRY(session.attribute(public_key, CKA_PUBLIC_EXPONENT, exponent));
    const auto first = std::find_if(exponent.begin(), exponent.end(), [](std::uint8_t b) { return b != 0; });
    if (Bytes(first, exponent.end()) != Bytes{0x01, 0x00, 0x01}) return Code::store_corrupt;
    const auto lead = std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; });
    const Bytes n(lead, modulus.end());
    if (n.empty() || n.size() > 2048) return Code::store_corrupt;
    const Bytes made = crypto::make_public_field(static_cast<int>(n.size()) * 8, n);
    std::unique_ptr<crypto::RsaKey> key;
    if (crypto::RsaKey::from_public_field(made, key) != Code::ok || key->public_field() != made)
        return Code::store_corrupt;
    field = std::move(made);
    return Code::ok;
}

}  // namespace corvsec::token
