// Devices file look-ups and token state texts for corvsec-tool.
#include "tool_token.h"

#include "files/locations.h"
#include "token/pkcs11_uri.h"
#include "tool_support.h"

namespace corvsec::tool {

// A true return leaves the result of the look-up in `entry`; on false the message has already gone
// out through report_code, so a caller need not report it again.
bool device_entry_named(std::string_view name, token::DeviceEntry &entry) {
    const std::filesystem::path path = files::locations().devices_file;
    std::string problem;
    const Code code = token::find_device_entry(name, entry, problem);
    if (code == Code::ok) return true;
    // The look-up gives devices_file_invalid for a malformed URI too, so this test must precede
    // the plain one below, or a bad URI typed as the name would be blamed on the devices file.
    if (code == Code::devices_file_invalid && token::is_pkcs11_uri(name)) {
        report_code("bad device URI: " + problem, code);
    } else if (code == Code::devices_file_invalid) {
        report_code("bad devices file '" + path.string() + "': " + problem, code);
    } else if (code == Code::unknown_device) {
        report_code("no device '" + std::string(name) + "' in the devices file '" + path.string() + "'", code);
    } else {
        report_code("cannot find the device '" + std::string(name) + "'", code);
    }
    return false;
}

std::string module_text(const token::DeviceEntry &entry, const token::TokenReport &report) {
    return entry.module + " (" + (report.module_path.empty() ? "not found" : report.module_path) + ")";
}

std::string token_text(const token::DeviceEntry &entry) {
    // The label wins when an entry has both; the serial shows only when the label is empty.
    return entry.label.empty() ? "serial '" + entry.serial + "'" : "label '" + entry.label + "'";
}

std::string provisioned_text(const token::TokenReport &report) {
    switch (report.provisioned) {
    case Code::ok: return "yes";
    case Code::not_provisioned: return "no";
    // Private objects still count as provisioned, and report_profile_text treats this code the
    // same way, so the two must change together.
    case Code::code_not_presented: return "yes, as far as can be told without the PIN (its objects are private)";
    case Code::store_corrupt: return "damaged (" + std::string(code_name(report.provisioned)) + ")";
    default: return "unknown (" + std::string(code_name(report.provisioned)) + ")";
    }
}

std::string profile_text(device::Profile profile) {
    // Any profile other than short_key is worded "long", though the bit count still comes from the
    // profile itself.
    const bool short_key = profile == device::Profile::short_key;
    return std::string(short_key ? "short" : "long") + " (" + std::to_string(device::key_bits(profile)) +
           "-bit key pairs)";
}

std::string report_profile_text(const token::TokenReport &report) {
    const bool known = report.provisioned == Code::ok || report.provisioned == Code::code_not_presented;
    return known ? profile_text(report.profile) : "none";
}

std::string failure_text(Code code, const token::TokenReport &report) {
    return code_text(code) + (report.failure.empty() ? "" : " (" + report.failure + ")");
}

std::string list_text(const std::vector<std::string> &items) {
    std::string text;
    // The separator goes in front of an item once `text` has content: "a", "b" builds "a", then
    // "a; b", with nothing trailing. A list holding only empty strings also ends as "none".
    for (const std::string &item : items) text += (text.empty() ? "" : "; ") + item;
    return text.empty() ? "none" : text;
}

std::string missing_text(const token::TokenReport &report) {
    std::string text;
    for (const std::string &name : report.missing_mechanisms) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

}  // namespace corvsec::tool
