// corvsec-tool devices: the devices file's entries and the state of each
// entry's token. Asks for no code and shows no secret.
#include <iostream>
#include <system_error>

#include "files/locations.h"
#include "tool_commands.h"
#include "tool_support.h"
#include "tool_token.h"

namespace corvsec::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDevicesHelp =
    "Usage: corvsec-tool devices [--devices FILE]\n\n"
    "Lists the devices file's entries: for each, its module (and the file it resolves\n"
    "to), how it names its token, whether the token is present and provisioned, its\n"
    "profile and the mechanisms it lacks; the form its objects take (or would take:\n"
    "found with session objects that are destroyed again), the forms it refuses,\n"
    "and the profiles it can take. An entry whose module does not load or whose\n"
    "token is absent is listed with the completion code that tells why.\n"
    "Asks for no code. Exits with 1 only when the devices file is malformed.\n\n"
    "  --devices FILE   the devices file (default: $CORVSEC_DEVICES, else\n"
    "                   $XDG_CONFIG_HOME/corvsec/devices.conf, else\n"
    "                   ~/.config/corvsec/devices.conf)\n";

void print_entry(const token::DeviceEntry &entry) {
    token::TokenReport report;
    (void)token::inspect_token(entry, report);  // the outcome is also in report.open
    std::cout << entry.name << '\n'
              << "  module: " << module_text(entry, report) << '\n'
              << "  token: " << token_text(entry) << '\n'
              << "  present: " << yes_no(report.present) << '\n';
    if (report.matching_tokens > 1)
        std::cout << "  warning: " << report.matching_tokens << " present tokens match; the first is used: name the token "
                  << "by its serial (serial = " << report.serial << ") or by a PKCS#11 URI\n";
    if (report.open != Code::ok) {
        std::cout << "  error: " << failure_text(report.open, report) << '\n';
        return;
    }
    std::cout << "  provisioned: " << provisioned_text(report) << '\n'
              << "  profile: " << report_profile_text(report) << '\n'
              << "  missing mechanisms: " << missing_text(report) << '\n'
              << "  objects: " << (report.form.empty() ? "unknown" : report.form) << '\n'
              << "  refused forms: " << list_text(report.refused_forms) << '\n'
              << "  profiles it can take: " << list_text(report.profiles) << '\n';
    if (!report.failure.empty()) std::cout << "  token failure: " << report.failure << '\n';
}

}  // namespace

int run_devices(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "devices", {"devices"}, kDevicesHelp, options))
        return *done;
    const fs::path path = files::locations().devices_file;  // --devices FILE when given
    if (path.empty()) {
        std::cout << "no devices file: CORVSEC_DEVICES is not set and there is no configuration folder\n";
        return kExitOk;
    }
    std::error_code error;
    if (!fs::exists(path, error) && !error) {
        std::cout << "no devices file at " << path.string() << '\n';
        return kExitOk;
    }
    std::vector<token::DeviceEntry> entries;
    std::string problem;
    if (Code code = token::read_devices_file(path, entries, problem); code != Code::ok) {
        report_code("bad devices file '" + path.string() + "': " + problem, code);
        return kExitFailed;
    }
    std::cout << "devices file: " << path.string() << '\n';
    if (entries.empty()) std::cout << "no devices in it\n";
    for (const token::DeviceEntry &entry : entries) {
        std::cout << '\n';
        print_entry(entry);
    }
    return kExitOk;
}

}  // namespace corvsec::tool
