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

// Creates on the token: key pairs 0, 1, 2 generated on it (private keys
// sensitive, not extractable), accreditations 0, 1, 2, 9 signed by a fresh
// authority key that exists only during this call, the authority's and the
// escrow key's public fields, and the device record, written last. The escrow
// private key goes to `escrow_key_file`, encrypted under the administrator
// code. On failure nothing it made is left behind.
// bad_argument when the escrow file exists or a code is empty, or when the
// token is already provisioned and not `force`; the login codes (wrong_code,
// blocked, ...); mechanism_missing; the open codes of open_token_device.
// `detail` tells what failed in a sentence, never with a secret in it.
Code provision_token(const ProvisionOptions &options, std::string &detail);

// What the tool reports of one entry. Nothing here is secret.
struct TokenReport {
    Code open = Code::ok;            // module load and token search
    std::string module_path;
    bool present = false;
    std::string label, serial, manufacturer, model;
    bool pin_count_low = false, pin_final_try = false, pin_locked = false;
    bool pin_to_be_changed = false, login_required = true;
    Code provisioned = Code::not_provisioned;  // ok, not_provisioned or store_corrupt
    device::Profile profile = device::Profile::long_key;
    // Mechanisms the device's operations (and provisioning) need that the
    // token lacks, for the profile's key size (or for both sizes when the
    // token is not provisioned).
    std::vector<std::string> missing_mechanisms;
};
Code inspect_token(const DeviceEntry &entry, TokenReport &report);

}  // namespace corvsec::token
