// Provisioning a token as a corvsec device, and reporting on one.
#include "token/token_admin.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>

#include "core/failure.h"
#include "crypto/rsa.h"
#include "device/accreditation.h"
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
    MadeObjects(Session &session, Form form) : session_(session), form_(form) {}
    ~MadeObjects() {
        if (kept_) return;
        for (CK_OBJECT_HANDLE object : objects_)
            session_.functions().C_DestroyObject(session_.handle(), object);
        // A token may leave part of what a failed call was making (a key
        // pair's public key): the token held no corvsec object before, so
        // every one left is this run's.
        std::vector<CK_OBJECT_HANDLE> left;
        if (find_device_objects(session_, left) == Code::ok)
            for (CK_OBJECT_HANDLE object : left) session_.functions().C_DestroyObject(session_.handle(), object);
        if (!escrow_file_.empty()) {
            std::error_code ignored;
            fs::remove(escrow_file_, ignored);
        }
    }
    MadeObjects(const MadeObjects &) = delete;
    MadeObjects &operator=(const MadeObjects &) = delete;

    void add(CK_OBJECT_HANDLE object) { objects_.push_back(object); }
    Form form() const { return form_; }
    void wrote_escrow_file(const fs::path &path) { escrow_file_ = path; }
    void keep() { kept_ = true; }

private:
    Session &session_;
    Form form_;
    std::vector<CK_OBJECT_HANDLE> objects_;
    fs::path escrow_file_;
    bool kept_ = false;
};

// `what` failed; the call, object and CKR_* value the failure record
// holds, when one was recorded, follow it.
Code fail(Code code, std::string &detail, std::string what) {
    // The record is taken: the tool prints it here, not again after the code.
    const std::string recorded = recorded_failure_text();
    clear_failure();
    detail = recorded.empty() ? std::move(what) : what + ": " + recorded;
    return code;
}

// The key pair templates: nothing is left to the token's defaults. The
// private key is private, sensitive, never extractable, signs and decrypts
// and does nothing else; neither key can be changed where the token lets a
// template say so (without `modifiable_default`).
struct PairTemplates {
    PairTemplates(int bits, const TokenObject &object, CK_BYTE key_id, bool on_token, bool modifiable_default)
        : modulus_bits(static_cast<CK_ULONG>(bits)), id(key_id), label(object.label),
          token(on_token ? CK_TRUE : CK_FALSE) {
        public_key = {
            {CKA_CLASS, &public_class, sizeof public_class},
            {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &token, sizeof token},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_VERIFY, &yes, sizeof yes},
            {CKA_ENCRYPT, &yes, sizeof yes},
            {CKA_WRAP, &no, sizeof no},
            {CKA_DERIVE, &no, sizeof no},
            {CKA_ID, &id, sizeof id},
            text_attribute(CKA_LABEL, label),
        };
        private_key = {
            {CKA_CLASS, &private_class, sizeof private_class},
            {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &token, sizeof token},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SENSITIVE, &yes, sizeof yes},
            {CKA_EXTRACTABLE, &no, sizeof no},
            {CKA_SIGN, &yes, sizeof yes},
            {CKA_DECRYPT, &yes, sizeof yes},
            {CKA_UNWRAP, &no, sizeof no},
            {CKA_DERIVE, &no, sizeof no},
            {CKA_ID, &id, sizeof id},
            text_attribute(CKA_LABEL, label),
        };
        if (!modifiable_default) {
            public_key.push_back({CKA_MODIFIABLE, &no, sizeof no});
            private_key.push_back({CKA_MODIFIABLE, &no, sizeof no});
        }
    }
    PairTemplates(const PairTemplates &) = delete;
    PairTemplates &operator=(const PairTemplates &) = delete;

    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY, private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG modulus_bits;
    CK_BYTE exponent[3] = {0x01, 0x00, 0x01};
    CK_BYTE id;
    std::string label;
    CK_BBOOL token;
    std::vector<CK_ATTRIBUTE> public_key, private_key;
};

// A session key pair made to try a key size; never a token object.
constexpr TokenObject kTrialKeyObject =
    CORVSEC_TOKEN_OBJECT("corvsec trial key", "a trial key pair", "C_GenerateKeyPair");
constexpr CK_BYTE kTrialKeyId = 0xff;

// C_GenerateKeyPair of `object` with CKA_ID `id`, a token or a session
// object, not modifiable unless the token refuses to be told so.
Code generate_on_token(Session &session, int bits, const TokenObject &object, CK_BYTE id, bool on_token,
                       CK_OBJECT_HANDLE &public_key, CK_OBJECT_HANDLE &private_key) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_RV rv = CKR_OK;
    for (bool modifiable_default : {false, true}) {
        PairTemplates templates(bits, object, id, on_token, modifiable_default);
        rv = session.functions().C_GenerateKeyPair(
            session.handle(), &mechanism, templates.public_key.data(), templates.public_key.size(),
            templates.private_key.data(), templates.private_key.size(), &public_key, &private_key);
        if (!refuses_attribute(rv)) break;
    }
    return CORVSEC_CKR(rv, object.create_refused);
}

// Key pair `pair` generated on the token; `field` gets its public-key field.
Code generate_pair(Session &session, int bits, int pair, MadeObjects &made, Bytes &field) {
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE, private_key = CK_INVALID_HANDLE;
    CORVSEC_TRY(generate_on_token(session, bits, key_object(pair), static_cast<CK_BYTE>(pair), true, public_key,
                                  private_key));
    made.add(private_key);
    made.add(public_key);
    CORVSEC_TRY(public_field_of_key(session, public_key, field));
    std::unique_ptr<crypto::RsaKey> check;
    if (crypto::RsaKey::from_public_field(field, check) != Code::ok || check->bits() != bits)
        return CORVSEC_FAIL(Code::mechanism_missing, "the token generated a key of another size");
    return Code::ok;
}

Code create_data_object(Session &session, const TokenObject &object, ByteView value, MadeObjects &made) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CORVSEC_TRY(create_value_object(session, made.form(), object, value, true, handle));
    made.add(handle);
    return Code::ok;
}


constexpr TokenObject kProbeObject = CORVSEC_TOKEN_OBJECT("corvsec probe", "a trial object", "C_CreateObject");

// Whether the token takes a session object of `form` that reads back as
// what was asked (a token may make an object private that was asked to be
// public); the object is destroyed again. `why` tells a refusal;
// `needs_login` a token that makes no object before a login.
bool form_accepted(Session &session, Form form, std::string &why, bool &needs_login) {
    const Bytes value{'C', 'V', 'T', 'K'};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (create_value_object(session, form, kProbeObject, value, false, object) != Code::ok) {
        const Failure &failure = recorded_failure();
        needs_login = failure.detail_name != nullptr &&
                      (failure.detail == CKR_USER_NOT_LOGGED_IN || failure.detail == CKR_SESSION_READ_ONLY);
        why = recorded_failure_text();
        clear_failure();
        return false;
    }
    bool is_private = !form_spec(form).is_private;
    const Code read = session.bool_attribute(object, CKA_PRIVATE, is_private, "C_GetAttributeValue failed on a trial object");
    (void)session.destroy(object, "C_DestroyObject refused a trial object");
    const bool same = read == Code::ok && is_private == form_spec(form).is_private;
    why = read != Code::ok ? recorded_failure_text() : same ? "" : "the object did not keep its CKA_PRIVATE";
    clear_failure();
    return same;
}

// One signature of each scheme and one decryption with a session key pair
// of `bits` bits, each checked with the public key in software.
Code try_key_size(Session &session, int bits) {
    CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE, private_key = CK_INVALID_HANDLE;
    CORVSEC_TRY(generate_on_token(session, bits, kTrialKeyObject, kTrialKeyId, false, public_key, private_key));
    const auto destroy = [&session](CK_OBJECT_HANDLE key) {
        (void)session.destroy(key, "C_DestroyObject refused a trial key");
    };
    Code code = Code::ok;
    Bytes field;
    std::unique_ptr<crypto::RsaKey> key;
    code = public_field_of_key(session, public_key, field);
    if (code == Code::ok && (crypto::RsaKey::from_public_field(field, key) != Code::ok || key->bits() != bits))
        code = CORVSEC_FAIL(Code::mechanism_missing, "the token generated a trial key of another size");
    const std::size_t k = static_cast<std::size_t>(bits) / 8;
    // Short data is signed with CKM_RSA_PKCS, long data with CKM_RSA_PKCS_PSS.
    for (std::size_t size : {std::size_t{20}, k}) {
        if (code != Code::ok) break;
        const Bytes data(size, 0x5a);
        Bytes signature, recovered;
        code = sign_message_on_token(session, private_key, k, data, signature);
        if (code == Code::ok && crypto::verify(*key, data, signature, recovered) != Code::ok)
            code = CORVSEC_FAIL(Code::mechanism_missing, "a trial signature does not verify");
    }
    if (code == Code::ok) {
        const Bytes material(16, 0xa5);
        Bytes envelope;
        SecretBytes opened;
        code = crypto::envelope_seal(*key, material, envelope);
        if (code == Code::ok) code = decrypt_on_token(session, private_key, k, envelope, opened);
        if (code == Code::ok && !std::equal(opened.begin(), opened.end(), material.begin(), material.end()))
            code = CORVSEC_FAIL(Code::mechanism_missing, "a trial decryption returned other material");
    }
    destroy(private_key);
    destroy(public_key);
    return code;
}

}  // namespace

Code probe_token(Session &session, const Module &module, CK_SLOT_ID slot, int bits, bool logged_in,
                 TokenProbe &probe) {
    probe = TokenProbe{};
    for (const FormTraits &traits : kForms) {
        if (traits.is_private && !logged_in) {
            probe.private_untried = true;
            break;
        }
        std::string why;
        bool needs_login = false;
        if (form_accepted(session, traits.form, why, needs_login)) {
            probe.form_found = true;
            probe.form = traits.form;
            break;
        }
        if (needs_login && !logged_in) {
            probe.needs_login = true;
            break;
        }
        probe.refused.push_back(std::string(traits.name) + (why.empty() ? "" : ": " + why));
    }
    for (const MechanismNeed &need : kDeviceMechanisms) {
        const Offer offer = offer_of(module, slot, need, bits);
        if (offer == Offer::absent) probe.missing.push_back(need.name);
        if (offer == Offer::size_excluded) probe.outside_range.push_back(need.name);
    }
    const Offer generation = offer_of(module, slot, kProvisioningMechanism, bits);
    if (generation == Offer::absent) probe.missing.push_back(kProvisioningMechanism.name);
    if (generation == Offer::size_excluded) probe.outside_range.push_back(kProvisioningMechanism.name);
    if (logged_in && probe.missing.empty() && !probe.outside_range.empty()) {
        probe.size_tried = true;
        probe.size_works = try_key_size(session, bits) == Code::ok;
        if (!probe.size_works) probe.size_failure = recorded_failure_text();
        clear_failure();
    }
    return Code::ok;
}

namespace {

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Removes an earlier device from the token, its record first, so that an
// interrupted removal never leaves a token that reads as provisioned.
Code remove_device_objects(Session &session, std::vector<CK_OBJECT_HANDLE> objects) {
    std::vector<CK_OBJECT_HANDLE> records;
    for (const FormTraits &traits : kForms) {
        std::vector<CK_OBJECT_HANDLE> found;
        CORVSEC_TRY(find_value_objects(session, traits.form, kDeviceObject, found));
        records.insert(records.end(), found.begin(), found.end());
    }
    for (CK_OBJECT_HANDLE record : records)
        CORVSEC_TRY(session.destroy(record, "C_DestroyObject refused the earlier device record"));
    for (CK_OBJECT_HANDLE object : objects) {
        bool is_record = false;
        for (CK_OBJECT_HANDLE record : records) is_record = is_record || record == object;
        if (!is_record) CORVSEC_TRY(session.destroy(object, "C_DestroyObject refused an earlier corvsec object"));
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

namespace {

// Removes every corvsec object from the entry's token, through a module
// loaded afresh: a token may keep in its store part of what a failed call
// was making and show it only to a later C_Initialize (tpm2-pkcs11 keeps the
// public key of a key pair it could not finish that way). Only called
// after a failed provisioning of a token that held no corvsec object
// before; best effort, since the provisioning's own failure is what counts.
// The provisioning's failure stays the recorded one: the first wins.
void remove_leftovers(const ProvisionOptions &options) {
    std::unique_ptr<Module> module;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    std::unique_ptr<Session> session;
    std::vector<CK_OBJECT_HANDLE> left;
    if (Module::load(options.entry.module, ModuleUse::provisioning, module) == Code::ok &&
        find_token(*module, options.entry, slot, info) == Code::ok &&
        Session::open(*module, slot, true, session) == Code::ok && session->login(options.user_pin) == Code::ok &&
        find_device_objects(*session, left) == Code::ok) {
        for (CK_OBJECT_HANDLE object : left) (void)session->destroy(object);
        (void)session->logout();
    }
}

// provision_token() up to its outcome; `changed` tells whether it got as
// far as making anything on the token.
Code provision_once(const ProvisionOptions &options, std::string &detail, bool &changed);

}  // namespace

Code provision_token(const ProvisionOptions &options, std::string &detail) {
    bool changed = false;
    const Code code = provision_once(options, detail, changed);
    if (code != Code::ok && changed) remove_leftovers(options);
    return code;
}

namespace {

Code provision_once(const ProvisionOptions &options, std::string &detail, bool &changed) {
    detail.clear();
    clear_failure();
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

    std::unique_ptr<Session> session;
    if (Code code = Session::open(*module, slot, true, session); code != Code::ok)
        return fail(code, detail, "cannot open a read-write session on the token");
    if (Code code = session->login(options.user_pin); code != Code::ok)
        return fail(code, detail, "the token refuses the user PIN");

    // What the token allows, found before anything is made on it.
    TokenProbe probe;
    if (Code code = probe_token(*session, *module, slot, bits, true, probe); code != Code::ok)
        return fail(code, detail, "cannot probe the token");
    if (!probe.missing.empty())
        return fail(Code::mechanism_missing, detail,
                    "the token lacks, for " + std::to_string(bits) + "-bit keys: " + joined(probe.missing));
    if (probe.size_tried && !probe.size_works)
        return fail(Code::mechanism_missing, detail,
                    "the token advertises other key sizes than " + std::to_string(bits) + " bits for " +
                        joined(probe.outside_range) + ", and a trial key of that size failed: " + probe.size_failure);
    if (!probe.form_found)
        return fail(Code::token_failure, detail,
                    "the token accepts no form of the device's objects (" + joined(probe.refused) + ")");

    std::vector<CK_OBJECT_HANDLE> existing;
    if (Code code = find_device_objects(*session, existing); code != Code::ok)
        return fail(code, detail, "cannot search the token's objects");
    if (!existing.empty()) {
        if (!options.force)
            return fail(Code::bad_argument, detail,
                        "the token already holds corvsec objects; --force replaces them");
        changed = true;
        if (Code code = remove_device_objects(*session, existing); code != Code::ok)
            return fail(code, detail, "cannot remove the token's earlier corvsec objects");
    }

    changed = true;
    MadeObjects made(*session, probe.form);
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
    record.form = probe.form;
    record.id = made_identity.id;
    for (const auto &[number, accreditation] : made_identity.accreditations)
        if (Code code = create_data_object(*session, accreditation_object(number), accreditation, made);
            code != Code::ok)
            return fail(code, detail, "cannot write accreditation " + std::to_string(number));
    if (Code code = create_data_object(*session, kAuthorityObject, made_identity.authority_field, made);
        code != Code::ok)
        return fail(code, detail, "cannot write the authority key");
    if (Code code = create_data_object(*session, kEscrowObject, made_identity.escrow_field, made);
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
    if (Code code = create_data_object(*session, kEscrowCertificateObject, identity.escrow_certificate, made);
        code != Code::ok)
        return fail(code, detail, "cannot write the escrow certificate");
    if (Code code = create_data_object(*session, kIdentitySealObject, seal, made); code != Code::ok)
        return fail(code, detail, "cannot write the identity seal");

    if (Code code = write_escrow_file(options.escrow_key_file, made_identity.escrow_key_file); code != Code::ok)
        return fail(code, detail, "cannot write the escrow key file");
    made.wrote_escrow_file(options.escrow_key_file);

    if (Code code = create_data_object(*session, kDeviceObject, encode_device_record(record), made);
        code != Code::ok)
        return fail(code, detail, "cannot write the device record");
    TokenIdentity written;
    if (Code code = read_identity(*session, probe.form, written); code != Code::ok)
        return fail(code, detail, "the token does not read back what was written");
    made.keep();
    (void)session->logout();
    return Code::ok;
}

}  // namespace

Code inspect_token(const DeviceEntry &entry, TokenReport &report) {
    report = TokenReport{};
    clear_failure();
    fs::path path;
    if (resolve_module_path(entry.module, path) == Code::ok) report.module_path = path.string();
    clear_failure();
    std::unique_ptr<Module> module;
    report.open = Module::load(entry.module, ModuleUse::device, module);
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    if (report.open == Code::ok) report.open = find_token(*module, entry, slot, info, &report.matching_tokens);
    if (report.open != Code::ok) {
        report.failure = recorded_failure_text();
        return report.open;
    }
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

    // The trial objects are session objects, which PKCS#11 lets a read-only
    // session make; some tokens want a read-write one all the same, so that
    // is tried first.
    std::unique_ptr<Session> session;
    if (Session::open(*module, slot, true, session) != Code::ok) clear_failure();
    if (Code code = session ? Code::ok : Session::open(*module, slot, false, session); code != Code::ok) {
        report.provisioned = code;
        report.failure = recorded_failure_text();
        return Code::ok;
    }
    Form form = Form::data;
    report.provisioned = find_device_form(*session, form);
    if (report.provisioned == Code::ok) {
        TokenIdentity identity;
        if (form_spec(form).is_private) {
            report.provisioned = profile_of_keys(*session, report.profile);
            if (report.provisioned == Code::ok) report.provisioned = Code::code_not_presented;
        } else {
            report.provisioned = read_identity(*session, form, identity);
            report.profile = identity.record.profile;
        }
        report.form = form_spec(form).name;
    }
    if (report.provisioned != Code::not_provisioned) report.failure = recorded_failure_text();
    clear_failure();
    const bool provisioned = report.provisioned == Code::ok || report.provisioned == Code::code_not_presented;
    for (device::Profile profile : {device::Profile::short_key, device::Profile::long_key}) {
        if (provisioned && profile != report.profile) continue;
        const int bits = device::key_bits(profile);
        TokenProbe probe;
        (void)probe_token(*session, *module, slot, bits, false, probe);
        const std::string size = std::to_string(bits) + "-bit keys";
        for (const std::string &name : probe.missing)
            report.missing_mechanisms.push_back(provisioned ? name : name + " for " + size);
        const std::string profile_name = profile == device::Profile::short_key ? "short" : "long";
        if (probe.missing.empty())
            report.profiles.push_back(profile_name + (probe.outside_range.empty()
                                                          ? ""
                                                          : " (" + size + " outside the advertised range of " +
                                                                joined(probe.outside_range) +
                                                                ": init --device tries them)"));
        if (!provisioned && report.form.empty()) {
            report.refused_forms = probe.refused;
            report.form = probe.form_found      ? form_spec(probe.form).name
                          : probe.needs_login     ? "found at init --device (the token makes no object before a login)"
                          : probe.private_untried ? form_spec(Form::private_data).name
                                                  : "none";
        }
    }
    return Code::ok;
}

}  // namespace corvsec::token
