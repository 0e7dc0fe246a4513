// Provisioning a token as a corvsec device, and reporting on one.
#include "token/token_admin.h"

#include <system_error>

#include "crypto/rsa.h"
#include "device/identity.h"
#include "files/files.h"
#include "token/pkcs11_module.h"
#include "token/token_objects.h"
#include "token/token_sign.h"

namespace corvsec::token {
namespace {

namespace fs = std::filesystem;

// Objects made so far, destroyed again unless the provisioning completes.
class MadeObjects {
public:
    explicit MadeObjects(Session &session) : session_(session) {}
    ~MadeObjects() {
        if (kept_) return;
        for (CK_OBJECT_HANDLE object : objects_)
            session_.functions().C_DestroyObject(session_.handle(), object);
        if (!escrow_file_.empty()) {
            std::error_code ignored;
            fs::remove(escrow_file_, ignored);
        }
    }
    MadeObjects(const MadeObjects &) = delete;
    MadeObjects &operator=(const MadeObjects &) = delete;

    void add(CK_OBJECT_HANDLE object) { objects_.push_back(object); }
    void wrote_escrow_file(const fs::path &path) { escrow_file_ = path; }
    void keep() { kept_ = true; }

private:
    Session &session_;
    std::vector<CK_OBJECT_HANDLE> objects_;
    fs::path escrow_file_;
    bool kept_ = false;
};

Code fail(Code code, std::string &detail, std::string what) {
    detail = std::move(what);
    return code;
}

// Key pair `pair` generated on the token; `field` gets its public-key field.
Code generate_pair(Session &session, int bits, int pair, MadeObjects &made, Bytes &field) {
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY, private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG modulus_bits = static_cast<CK_ULONG>(bits);
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BYTE id = static_cast<CK_BYTE>(pair);
    const std::string label = key_label(pair);
    CK_ATTRIBUTE public_template[] = {
        {CKA_CLASS, &public_class, sizeof public_class},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_ID, &id, sizeof id},
        text_attribute(CKA_LABEL, label),
    };
    CK_ATTRIBUTE private_template[] = {
        {CKA_CLASS, &private_class, sizeof private_class},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_ID, &id, sizeof id},
        text_attribute(CKA_LABEL, label),
    };
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE, private_key = CK_INVALID_HANDLE;
    const CK_RV rv = session.functions().C_GenerateKeyPair(
        session.handle(), &mechanism, public_template, std::size(public_template), private_template,
        std::size(private_template), &public_key, &private_key);
    if (rv != CKR_OK) return code_of(rv);
    made.add(private_key);
    made.add(public_key);
    CORVSEC_TRY(public_field_of_key(session, public_key, field));
    std::unique_ptr<crypto::RsaKey> check;
    if (crypto::RsaKey::from_public_field(field, check) != Code::ok || check->bits() != bits)
        return Code::mechanism_missing;
    return Code::ok;
}

Code create_data_object(Session &session, const std::string &label, ByteView value,
                        MadeObjects &made, CK_OBJECT_HANDLE *handle = nullptr) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const std::string application = kApplication;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &data_class, sizeof data_class},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_MODIFIABLE, &no, sizeof no},
        text_attribute(CKA_APPLICATION, application),
        text_attribute(CKA_LABEL, label),
        {CKA_VALUE, const_cast<std::uint8_t *>(value.data()), value.size()},
    };
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    const CK_RV rv = session.functions().C_CreateObject(session.handle(), attributes,
                                                         std::size(attributes), &object);
    if (rv != CKR_OK) return code_of(rv);
    made.add(object);
    if (handle != nullptr) *handle = object;
    return Code::ok;
}

std::vector<std::string> missing_for(const Module &module, CK_SLOT_ID slot, int bits) {
    std::vector<std::string> missing;
    for (const MechanismNeed &need : kDeviceMechanisms)
        if (!offers(module, slot, need, bits)) missing.push_back(need.name);
    if (!offers(module, slot, kProvisioningMechanism, bits))
        missing.push_back(kProvisioningMechanism.name);
    return missing;
}

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Removes an earlier device from the token, its record first, so that an
// interrupted removal never leaves a token that reads as provisioned.
Code remove_device_objects(Session &session, std::vector<CK_OBJECT_HANDLE> objects) {
    std::vector<CK_OBJECT_HANDLE> records;
    CORVSEC_TRY(find_data_objects(session, kDeviceLabel, records));
    for (CK_OBJECT_HANDLE record : records)
        CORVSEC_TRY(code_of(session.functions().C_DestroyObject(session.handle(), record)));
    for (CK_OBJECT_HANDLE object : objects) {
        bool is_record = false;
        for (CK_OBJECT_HANDLE record : records) is_record = is_record || record == object;
        if (!is_record)
            CORVSEC_TRY(code_of(session.functions().C_DestroyObject(session.handle(), object)));
    }
    return Code::ok;
}

// Missing folders on the way are made 0700 and checked to be the caller's.
Code write_escrow_file(const fs::path &path, ByteView pem) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) CORVSEC_TRY(files::make_private_folders(folder));
    return files::write_file_atomic(path, pem);
}

}  // namespace

Code provision_token(const ProvisionOptions &options, std::string &detail) {
    detail.clear();
    if (options.user_pin.empty() || options.admin_code.empty())
        return fail(Code::bad_argument, detail, "the PIN and the administrator code must not be empty");
    std::error_code error;
    if (options.escrow_key_file.empty() || fs::exists(options.escrow_key_file, error) || error)
        return fail(Code::bad_argument, detail,
                    "the escrow key file exists already; it is never overwritten");

    std::unique_ptr<Module> module;
    if (Code code = Module::load(options.entry.module, ModuleUse::provisioning, module); code != Code::ok)
        return fail(code, detail, "cannot load the module '" + options.entry.module + "'");
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    if (Code code = find_token(*module, options.entry, slot, info); code != Code::ok)
        return fail(code, detail, "the device's token is not present");
    const int bits = device::key_bits(options.profile);
    if (std::vector<std::string> missing = missing_for(*module, slot, bits); !missing.empty())
        return fail(Code::mechanism_missing, detail,
                    "the token lacks, for " + std::to_string(bits) + "-bit keys: " + joined(missing));

    std::unique_ptr<Session> session;
    if (Code code = Session::open(*module, slot, true, session); code != Code::ok)
        return fail(code, detail, "cannot open a read-write session on the token");
    if (Code code = session->login(options.user_pin); code != Code::ok)
        return fail(code, detail, "the token refuses the user PIN");

    std::vector<CK_OBJECT_HANDLE> existing;
    if (Code code = find_device_objects(*session, existing); code != Code::ok)
        return fail(code, detail, "cannot search the token's objects");
    if (!existing.empty()) {
        if (!options.force)
            return fail(Code::bad_argument, detail,
                        "the token already holds corvsec objects; --force replaces them");
        if (Code code = remove_device_objects(*session, existing); code != Code::ok)
            return fail(code, detail, "cannot remove the token's earlier corvsec objects");
    }

    MadeObjects made(*session);
    device::KeyPairFields fields;
    for (int pair : device::kKeyPairNumbers)
        if (Code code = generate_pair(*session, bits, pair, made, fields[static_cast<std::size_t>(pair)]);
            code != Code::ok)
            return fail(code, detail, "cannot generate key pair " + std::to_string(pair) + " on the token");

    // The authority key lives only until the accreditations are signed.
    device::DeviceIdentity made_identity;
    if (Code code = device::make_identity(options.profile, fields, options.admin_code, made_identity);
        code != Code::ok)
        return fail(code, detail, "cannot make the device's authority, escrow key and accreditations");
    made_identity.authority.reset();
    DeviceRecord record;
    record.profile = options.profile;
    record.id = made_identity.id;
    for (const auto &[number, accreditation] : made_identity.accreditations)
        if (Code code = create_data_object(*session, accreditation_label(number), accreditation, made);
            code != Code::ok)
            return fail(code, detail, "cannot write accreditation " + std::to_string(number));
    if (Code code = create_data_object(*session, kAuthorityLabel, made_identity.authority_field, made);
        code != Code::ok)
        return fail(code, detail, "cannot write the authority key");
    if (Code code = create_data_object(*session, kEscrowLabel, made_identity.escrow_field, made);
        code != Code::ok)
        return fail(code, detail, "cannot write the escrow key");

    // The identity as the device will read it, sealed by key pair 0.
    TokenIdentity identity;
    identity.record = record;
    identity.authority_field = made_identity.authority_field;
    identity.escrow_field = made_identity.escrow_field;
    identity.escrow_certificate = made_identity.escrow_certificate;
    identity.accreditations = made_identity.accreditations;
    CK_OBJECT_HANDLE pair0 = CK_INVALID_HANDLE;
    Bytes seal;
    if (Code code = find_key(*session, CKO_PRIVATE_KEY, 0, pair0); code != Code::ok)
        return fail(code, detail, "cannot find key pair 0 on the token");
    if (Code code = sign_message_on_token(*session, pair0, device::modulus_size(options.profile),
                                          identity_message(identity), seal);
        code != Code::ok)
        return fail(code, detail, "cannot seal the device's identity with key pair 0");
    if (Code code = create_data_object(*session, kEscrowCertificateLabel, identity.escrow_certificate, made);
        code != Code::ok)
        return fail(code, detail, "cannot write the escrow certificate");
    if (Code code = create_data_object(*session, kIdentitySealLabel, seal, made); code != Code::ok)
        return fail(code, detail, "cannot write the identity seal");

    if (Code code = write_escrow_file(options.escrow_key_file, made_identity.escrow_key_file); code != Code::ok)
        return fail(code, detail, "cannot write the escrow key file");
    made.wrote_escrow_file(options.escrow_key_file);

    if (Code code = create_data_object(*session, kDeviceLabel, encode_device_record(record), made);
        code != Code::ok)
        return fail(code, detail, "cannot write the device record");
    TokenIdentity written;
    if (Code code = read_identity(*session, written); code != Code::ok)
        return fail(code, detail, "the token does not read back what was written");
    made.keep();
    session->logout();
    return Code::ok;
}

Code inspect_token(const DeviceEntry &entry, TokenReport &report) {
    report = TokenReport{};
    fs::path path;
    if (resolve_module_path(entry.module, path) == Code::ok) report.module_path = path.string();
    std::unique_ptr<Module> module;
    report.open = Module::load(entry.module, ModuleUse::device, module);
    if (report.open != Code::ok) return report.open;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    report.open = find_token(*module, entry, slot, info);
    if (report.open != Code::ok) return report.open;
    report.present = true;
    report.label = padded_text(info.label, sizeof info.label);
    report.serial = padded_text(info.serialNumber, sizeof info.serialNumber);
    report.manufacturer = padded_text(info.manufacturerID, sizeof info.manufacturerID);
    report.model = padded_text(info.model, sizeof info.model);
    report.pin_count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    report.pin_final_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    report.pin_locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
    report.pin_to_be_changed = (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
    report.login_required = (info.flags & CKF_LOGIN_REQUIRED) != 0;

    std::unique_ptr<Session> session;
    if (Code code = Session::open(*module, slot, false, session); code != Code::ok) {
        report.provisioned = code;
        return Code::ok;
    }
    TokenIdentity identity;
    report.provisioned = read_identity(*session, identity);
    if (report.provisioned == Code::ok) {
        report.profile = identity.record.profile;
        report.missing_mechanisms = missing_for(*module, slot, device::key_bits(report.profile));
        return Code::ok;
    }
    for (device::Profile profile : {device::Profile::short_key, device::Profile::long_key}) {
        const int bits = device::key_bits(profile);
        for (const std::string &name : missing_for(*module, slot, bits))
            report.missing_mechanisms.push_back(name + " for " + std::to_string(bits) + "-bit keys");
    }
    return Code::ok;
}

}  // namespace corvsec::token
