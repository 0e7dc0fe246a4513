// corvsec-tool status and codes: what a store or a token device holds
// (never a secret), and the library's completion codes.
#include <iomanip>
#include <iostream>

#include "store/store_admin.h"
#include "token/token_device.h"
#include "tool_commands.h"
#include "store_access.h"
#include "tool_support.h"
#include "tool_token.h"

namespace corvsec::tool {
namespace {

// Prints what a store or a token device holds, and the table of completion codes. run_status
// chooses between the two kinds: with --device it hands over to device_status, which prints the
// report of inspect_token, otherwise it prints the result of read_store_status together with the
// findings of examine_store. Results go to standard output while errors and warnings go to
// standard error, so the two can be separated. No path asks for a code. run_codes stands apart and
// only formats code_table.
constexpr std::string_view kStatusHelp =
    "Usage: corvsec-tool status [-s DIR]\n"
    "       corvsec-tool status -d NAME\n\n"
    "Shows the store's profile, key pairs, accreditations, escrow key fingerprint,\n"
    "key-derivation cost (a store made with --kdf-cost test says so), the shortest\n"
    "access code it accepts, tries left and whether it is blocked. Shows no secret\n"
    "and asks for no code.\n\n"
    "With --device, shows the token the devices file names NAME instead: its label,\n"
    "serial number, manufacturer and model, its user PIN's flags (count low, final\n"
    "try, locked, to be changed), whether it is provisioned, its profile, escrow key\n"
    "fingerprint and the mechanisms it lacks. A token counts its own PIN tries and\n"
    "tells no number.\n\n"
    "  -s, --store DIR     the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  -d, --device NAME   a token device: a name in the devices file, or a PKCS#11\n"
    "                      URI (pkcs11:token=LABEL?module-name=MODULE; see --help)\n"
    "  --devices FILE      the devices file NAME is in (default: see 'devices --help')\n";

// "scrypt N=2^15 r=8 p=1 (default)", or "(test: ...)" for the test cost.
std::string cost_text(const store::KdfCost &cost) {
    // The cost is stored as a base-2 logarithm, so log2_n 15 with r 8 and p 1 gives "scrypt N=2^15
    // r=8 p=1", which means 32768 for N.
    std::string text = "scrypt N=2^" + std::to_string(cost.log2_n) + " r=" + std::to_string(cost.r) +
                       " p=" + std::to_string(cost.p);
    // A suffix is added only when the whole cost equals one of the two known settings. Any other
    // combination is printed as bare numbers.
    if (cost == store::kDefaultKdfCost) return text + " (default)";
    if (cost == store::kTestKdfCost) return text + " (test: for tests and demonstrations only, codes cheap to guess)";
    return text;
}

// status --device: what inspect_token reports of the named token.
int device_status(const std::string &name) {
    token::DeviceEntry entry;
    if (!device_entry_named(name, entry)) return kExitFailed;
    // This local variable hides the function report() for the rest of the body, so messages here
    // have to go through report_code or another name.
    token::TokenReport report;
    if (Code code = token::inspect_token(entry, report); code != Code::ok) {
        report_code("cannot open the device '" + name + "': module " + module_text(entry, report) + ", token " +
                        token_text(entry) +
                        (report.failure.empty() ? "" : ": " + report.failure),
                    code);
        return kExitFailed;
    }
    // From here on the exit status is kExitOk, whatever the token's state: a locked PIN or a token
    // without a device is a result to show, not a failure of the command.
    std::cout << "device: " << name << '\n'
              << "module: " << module_text(entry, report) << '\n'
              << "token label: " << report.label << '\n'
              << "serial: " << report.serial << '\n'
              << "manufacturer: " << report.manufacturer << '\n'
              << "model: " << report.model << '\n'
              << "login required: " << yes_no(report.login_required) << '\n'
              << "PIN count low: " << yes_no(report.pin_count_low) << '\n'
              << "PIN final try: " << yes_no(report.pin_final_try) << '\n'
              << "PIN locked: " << yes_no(report.pin_locked) << '\n'
              << "PIN to be changed: " << yes_no(report.pin_to_be_changed) << '\n'
              << "provisioned: " << provisioned_text(report) << '\n'
              << "profile: " << report_profile_text(report) << '\n';
    // The escrow key's fingerprint matches a device to its escrow key file.
    std::unique_ptr<device::Device> opened;
    Bytes info;
    // The conditions run from left to right: the device is opened only if the token is
    // provisioned, and the information is read only from an opened device. The size is tested
    // last, before the first four bytes are skipped. If one step fails, the line is left out
    // without a message.
    if (report.provisioned == Code::ok && token::open_token_device(entry, opened) == Code::ok &&
        opened->escrow_info(info) == Code::ok && info.size() == device::kEscrowInfoSize)
        std::cout << "escrow key: SHA-1 " << hex_text(ByteView(info).subspan(4)) << '\n';
    std::cout << "missing mechanisms: " << missing_text(report) << '\n';
    return kExitOk;
}

constexpr std::string_view kCodesHelp =
    "Usage: corvsec-tool codes\n\nLists the library's completion codes: number, name, meaning.\n";

}  // namespace

// Takes no flags, and --store and --device exclude each other. The word DISK is refused as a
// device name because it stands for the key store, which has its own option.
int run_status(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "status", {"store", "device"}, kStatusHelp, options))
        return *done;
    if (auto device = options.value("device")) {
        if (options.value("store")) return usage_error("status", "--store and --device exclude each other");
        if (*device == "DISK") return usage_error("status", "DISK is the key store: use --store");
        return device_status(*device);
    }
    std::filesystem::path dir = store_dir_option(options);
    store::StoreStatus status;
    Code code = store::read_store_status(dir, status);
    // The folder is examined whether or not reading worked, since the findings serve both
    // outcomes: they explain a failure, or become warnings beside a status that could be read.
    const StoreAccess access = examine_store(dir);
    if (code != Code::ok) {
        // The system's reason where it has one, never "missing" for a store
        // that is there but cannot be read.
        if (access.problems.empty()) report_code("cannot read the store in '" + dir.string() + "'", code);
        // With at least one finding, the findings replace the general message. This loop does
        // nothing when the list is empty, so exactly one of the two kinds of message appears.
        for (const std::string &problem : access.problems) report(problem);
        return kExitFailed;
    }
    // The store could be read, so the same findings are now only warnings and the command still
    // ends with kExitOk.
    for (const std::string &problem : access.problems) report("warning: " + problem);
    for (const std::string &warning : access.warnings) report("warning: " + warning);
    const bool short_key = status.profile == store::Profile::short_key;
    std::cout << "store: " << dir.string() << '\n'
              << "profile: " << (short_key ? "short" : "long") << " (" << (short_key ? 512 : 1024)
              << "-bit key pairs)\n"
              << "key pairs:";
    // Each number brings its own leading space, so a store without key pairs prints just the
    // heading.
    for (int pair : status.key_pairs) std::cout << ' ' << pair;
    std::cout << "\naccreditations:";
    for (int number : status.accreditations)
        std::cout << ' ' << number << " (" << device::accreditation_size(status.profile) << " bytes)";
    // The following pieces begin with a line break instead of ending with one. That way the escrow
    // key line can be left out, when the information has another size, without leaving an empty
    // line behind.
    if (status.escrow_info.size() == device::kEscrowInfoSize)
        std::cout << "\nescrow key: SHA-1 " << hex_text(ByteView(status.escrow_info).subspan(4));
    std::cout << "\nkey derivation: " << cost_text(status.access_cost);
    // The administrator code has its own cost. It is mentioned only when it differs, so one figure
    // in the output applies to both codes.
    if (status.admin_cost != status.access_cost)
        std::cout << "; administrator code: " << cost_text(status.admin_cost);
    std::cout << "\nshortest access code: " << status.min_code_length << " characters"
              << "\ntries left: " << status.tries_left << '\n'
              << "blocked: "
              << (status.blocked ? "yes: no access code is accepted until 'corvsec-tool unblock' with the administrator code"
                                 : "no")
              << '\n';
    return kExitOk;
}

int run_codes(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "codes", {}, kCodesHelp, options)) return *done;
    // A width set with setw applies to the next item only and is repeated for that reason, whereas
    // left alignment stays in force. Without std::right after the name, the numbers of the later
    // rows would be aligned left. A name longer than 30 characters is not cut, it only pushes its
    // description to the right.
    for (const CodeInfo &info : code_table())
        std::cout << std::setw(3) << static_cast<int>(info.code) << "  " << std::left << std::setw(30)
                  << info.name << std::right << ' ' << info.description << '\n';
    return kExitOk;
}

}  // namespace corvsec::tool
