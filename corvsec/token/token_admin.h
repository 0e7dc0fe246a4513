// What corvsec-tool does with tokens: provisioning a device on an already
// initialized token, and reporting on the devices file's entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/code.h"
#include "core/secret.h"
#include "device/profile.h"
#include "token/devices_file.h"
#include "token/pkcs11_module.h"
#include "token/token_layout.h"

namespace corvsec::token {

struct ProvisionOptions {
    DeviceEntry entry;
    device::Profile profile = device::Profile::long_key;
    SecretBytes user_pin;
    // Encrypts the escrow authority's private key file; never stored.
    SecretBytes admin_code;
    // Must not exist; it is never overwritten.
    std::filesystem::path escrow_key_file;
    // Replace the device objects of an already provisioned token. The earlier
    // device is removed first: if provisioning then fails, the token holds
    // no device.
    bool force = false;
};

// Before anything is changed, finds out what the token allows (see
// TokenProbe): the first form of value objects it accepts, and for a key
// size outside a mechanism's advertised range, whether a session key of
// that size signs and decrypts; a token that allows neither is refused
// with nothing made. Then creates on the token: key pairs 0, 1, 2 generated
// on it (private keys private, sensitive, not extractable, for signing and
// decryption only, not modifiable where the token accepts that), accreditations 0, 1, 2, 9 signed by a fresh
// authority key that exists only during this call, the authority's and the
// escrow key's public fields, and the device record, written last. The escrow
// private key goes to `escrow_key_file`, encrypted under the administrator
// code. On failure nothing it made is left behind.
// bad_argument when the escrow file exists or a code is empty, or when the
// token is already provisioned and not `force`; the login codes (wrong_code,
// blocked, ...); mechanism_missing; the open codes of open_token_device.
// `detail` tells what failed in a sentence, naming the call, the object and
// the token's CKR_* answer, never with a secret in it.
Code provision_token(const ProvisionOptions &options, std::string &detail);

// What a token allows, found with session objects (CKA_TOKEN false) that are
// destroyed again: nothing stays on the token.
struct TokenProbe {
    bool form_found = false;
    Form form = Form::data;               // the first form the token accepts
    std::vector<std::string> refused;     // "public data objects: CKR_ATTRIBUTE_VALUE_INVALID"
    // The private form needs a login to be tried; without one it is the
    // form a token falls back on when it refuses the public ones.
    bool private_untried = false;
    // Without a login, the token made no object at all (it wants one).
    bool needs_login = false;
    std::vector<std::string> missing;     // mechanisms lacking, for the size asked
    std::vector<std::string> outside_range;  // advertised for other sizes only
    bool size_tried = false;              // a session key was tried (needs a login)
    bool size_works = false;              // ... and every mechanism worked with it
    std::string size_failure;             // what failed in the trial
};
// Probes the token of a session: forms, and mechanisms for `bits`-bit keys;
// the key trial and the private form only when `logged_in`.
Code probe_token(Session &session, const Module &module, CK_SLOT_ID slot, int bits, bool logged_in,
                 TokenProbe &probe);

// What the tool reports of one entry. Nothing here is secret.
struct TokenReport {
    Code open = Code::ok;            // module load and token search
    std::string module_path;
    bool present = false;
    int matching_tokens = 0;         // present tokens the entry matches; the first is used
    std::string label, serial, manufacturer, model;
    bool pin_count_low = false, pin_final_try = false, pin_locked = false;
    bool pin_to_be_changed = false, login_required = true;
    std::string failure;             // the call and CKR_* value behind `open`, if any
    // ok, not_provisioned or store_corrupt; code_not_presented when the
    // device's objects are private, so that only a login tells.
    Code provisioned = Code::not_provisioned;
    device::Profile profile = device::Profile::long_key;
    // The form the device's objects take (provisioned), or would take.
    std::string form;
    std::vector<std::string> refused_forms;
    // For each profile the token could take: "short", "long", with
    // " (to be tried: ...)" when a size is outside an advertised range.
    std::vector<std::string> profiles;
    // Mechanisms the device's operations (and provisioning) need that the
    // token lacks, for the profile's key size (or for both sizes when the
    // token is not provisioned).
    std::vector<std::string> missing_mechanisms;
};
Code inspect_token(const DeviceEntry &entry, TokenReport &report);

}  // namespace corvsec::token
