/*
 * Translates between the device's terms and what a token stores for it. Accreditation numbers, key
 * pairs and forms select rows of constant tables that give labels, failure texts and object
 * attributes, and a value without a row gets the first one. The device record has an encoder and a
 * decoder that must agree byte for byte, because the encoded record is also part of the message
 * the identity seal signs. Nothing here calls the token or keeps state.
 */
#include "token/token_layout.h"

#include <algorithm>

#include "core/failure.h"

namespace corvsec::token {
namespace {

constexpr std::array<std::uint8_t, 4> kRecordMagic{'C', 'V', 'T', 'K'};
constexpr std::uint8_t kDataLayout = 1;
constexpr std::uint8_t kFormLayout = 2;

constexpr TokenObject kAccreditationObjects[] = {
    CORVSEC_TOKEN_OBJECT("corvsec accreditation 0", "accreditation 0", "C_CreateObject"),
    CORVSEC_TOKEN_OBJECT("corvsec accreditation 1", "accreditation 1", "C_CreateObject"),
    CORVSEC_TOKEN_OBJECT("corvsec accreditation 2", "accreditation 2", "C_CreateObject"),
    CORVSEC_TOKEN_OBJECT("corvsec accreditation 9", "accreditation 9", "C_CreateObject"),
};
constexpr TokenObject kKeyObjects[] = {
    CORVSEC_TOKEN_OBJECT("corvsec key 0", "key pair 0", "C_GenerateKeyPair"),
    CORVSEC_TOKEN_OBJECT("corvsec key 1", "key pair 1", "C_GenerateKeyPair"),
    CORVSEC_TOKEN_OBJECT("corvsec key 2", "key pair 2", "C_GenerateKeyPair"),
};

}  // namespace

const TokenObject &accreditation_object(int number) {
    switch (number) {
        case 1: return kAccreditationObjects[1];
        case 2: return kAccreditationObjects[2];
        case 9: return kAccreditationObjects[3];
        default: return kAccreditationObjects[0];
    }
}

const TokenObject &key_object(int pair) {
    return pair == 1 || pair == 2 ? kKeyObjects[pair] : kKeyObjects[0];
}

std::string key_label(int pair) { return key_object(pair).label; }

std::string accreditation_label(int number) { return accreditation_object(number).label; }

const FormTraits &form_spec(Form form) {
    for (const FormTraits &traits : kForms)
        if (traits.form == form) return traits;
    return kForms[0];
}

// A long-key record of the X.509 form begins 43 56 54 4B 02 02 03 00, followed by the 16
// identifier bytes; the data form has layout 1 and form byte 0 instead.
Bytes encode_device_record(const DeviceRecord &record) {
    const bool data = record.form == Form::data;
    Bytes bytes(kRecordMagic.begin(), kRecordMagic.end());
    bytes.push_back(data ? kDataLayout : kFormLayout);
    bytes.push_back(device::profile_byte(record.profile));
    bytes.push_back(data ? 0 : static_cast<std::uint8_t>(record.form));
    bytes.push_back(0);
    bytes.insert(bytes.end(), record.id.begin(), record.id.end());
    return bytes;
}

Code decode_device_record(ByteView bytes, DeviceRecord &out) {
    // The length is tested first, so the fixed offsets used from here on stay inside the buffer.
    if (bytes.size() != kDeviceRecordSize || !std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin()) ||
        bytes[7] != 0)
        return CORVSEC_FAIL(Code::store_corrupt, "the device record is malformed");
    DeviceRecord record;
    // Each form has one encoding: layout 2 with form byte 1 is refused just like 0 or 5, so a
    // decoded record encodes to the same bytes again.
    if (bytes[4] == kDataLayout && bytes[6] == 0) {
        record.form = Form::data;
    } else if (bytes[4] == kFormLayout && bytes[6] > static_cast<std::uint8_t>(Form::data) &&
               bytes[6] <= static_cast<std::uint8_t>(Form::private_data)) {
        record.form = static_cast<Form>(bytes[6]);
    } else {
        return CORVSEC_FAIL(Code::store_corrupt, "the device record is of an unknown layout or form");
    }
    if (!device::profile_from_byte(bytes[5], record.profile))
        return CORVSEC_FAIL(Code::store_corrupt, "the device record names an unknown profile");
    std::copy(bytes.begin() + 8, bytes.end(), record.id.begin());
    // Assigned only after the last check, so a refused record leaves the caller's value as it was.
    out = record;
    return Code::ok;
}

}  // namespace corvsec::token
