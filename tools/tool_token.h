// What the commands that handle token devices share: finding a device's
// entry in the devices file, and the texts that describe a token's state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/profile.h"
#include "token/devices_file.h"
#include "token/token_admin.h"

namespace corvsec::tool {

// The entry named `name` in the devices file. False, with the fault reported
// (the file's problem and line when it is malformed), when there is none.
bool device_entry_named(std::string_view name, token::DeviceEntry &entry);

// "softhsm2 (/usr/lib/.../libsofthsm2.so)", or "... (not found)" when the
// module name resolves to no file.
std::string module_text(const token::DeviceEntry &entry, const token::TokenReport &report);
// "label 'corvsec-test'" or "serial '0123456789abcdef'": how the entry names
// its token.
std::string token_text(const token::DeviceEntry &entry);
// "yes", "no", "damaged (CORVSEC_STORE_CORRUPT)", or "unknown (CODE)" when
// the token could not be read.
std::string provisioned_text(const token::TokenReport &report);
// "short (512-bit key pairs)" or "long (1024-bit key pairs)".
std::string profile_text(device::Profile profile);
// The profile when the token is provisioned, else "none".
std::string report_profile_text(const token::TokenReport &report);
// The code's text, then the call and CKR_* value behind it when the token
// gave one: "CORVSEC_TOKEN_ABSENT (...) (C_GetSlotList failed: CKR_...)".
std::string failure_text(Code code, const token::TokenReport &report);
// The items separated by "; ", or "none".
std::string list_text(const std::vector<std::string> &items);
// The missing mechanisms separated by commas, or "none".
std::string missing_text(const token::TokenReport &report);
inline std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace corvsec::tool
