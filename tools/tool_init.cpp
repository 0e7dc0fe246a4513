// corvsec-tool init: creates a key store, generating every key, or
// provisions a token device of the devices file.
#include <iostream>
#include <system_error>

#include "code_input.h"
#include "files/files.h"
#include "files/locations.h"
#include "store/store_admin.h"
#include "tool_commands.h"
#include "token/pkcs11_uri.h"
#include "tool_support.h"
#include "tool_token.h"

namespace corvsec::tool {
namespace {

namespace fs = std::filesystem;

// Creates a key store in a folder, or sets up a token device when --device is given. run_init
// parses the options, refuses combinations that do not belong together, then either hands over to
// init_device or fills a CreateOptions for create_store. Both paths first make the checks that
// need no code, then read two codes in a fixed order from one CodeSources, and refuse two equal
// codes. The single call that creates something comes last, so a refusal before it ends the
// command with no store or device made. Success prints where the escrow key file is.
constexpr std::string_view kInitHelp =
    "Usage: corvsec-tool init [-s DIR] [-p short|long] [-e FILE] [--kdf-cost default|test]\n"
    "                         [--min-code-length N] [-c SOURCE]...\n"
    "       corvsec-tool init -d NAME [-p short|long] [-e FILE] [-f] [-c SOURCE]...\n\n"
    "Creates a key store: key pairs 0, 1, 2, accreditations 0, 1, 2, 9 signed by a new\n"
    "authority key, and a 1024-bit escrow key pair. Reads the new access code, then the\n"
    "administrator code (each twice on a terminal; one per line from standard input\n"
    "otherwise). The access code must be at least 4 characters long, or as long as\n"
    "--min-code-length says; the store keeps that rule for change-code and unblock.\n"
    "Never overwrites a store or an escrow key file.\n\n"
    "With --device, provisions the token the devices file names NAME instead: the key\n"
    "pairs are generated on the token and never leave it, the accreditations and the\n"
    "public keys are written to it. The token must have been initialized with its own\n"
    "tool; it keeps its user PIN, which serves as the access code. Reads the token's\n"
    "user PIN, then the new administrator code (twice on a terminal).\n\n"
    "  -s, --store DIR      the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  -d, --device NAME    a token device: a name in the devices file, or a PKCS#11\n"
    "                       URI (pkcs11:token=LABEL?module-name=MODULE; see --help)\n"
    "  --devices FILE       the devices file NAME is in (default: see 'devices --help')\n"
    "  -p, --profile P      short: 512-bit keys; long: 1024-bit keys (default)\n"
    "  -e, --escrow-key FILE  where the escrow authority's private key is written, encrypted\n"
    "                       under the administrator code (default: <store folder>.escrow.pem,\n"
    "                       or for a device <user data folder>/NAME.escrow.pem)\n"
    "  --kdf-cost C         default: scrypt N=2^15, r=8, p=1. test: N=2^10, for tests and\n"
    "                       demonstrations only; it makes guessing the codes of a copied\n"
    "                       store far cheaper. Not with --device\n"
    "  --min-code-length N  the shortest access code this store accepts from now on,\n"
    "                       1 to 64 characters (default 4). Not with --device\n"
    "  -c, --code-source SRC  where the codes come from (see corvsec-tool --help)\n"
    "  -f, --force          with --device: replace the corvsec objects of a token that\n"
    "                       holds some. The earlier device's keys are destroyed; its escrow\n"
    "                       key file is kept, so name a new one or move it away first\n";


// A friendly refusal before any code is asked for; create_store checks again.
bool refuse_existing(const fs::path &dir, const fs::path &escrow_file) {
    // Passing an error object selects the overloads that do not throw. Its content is not looked
    // at: a path whose existence cannot be determined counts as absent here and is left to
    // create_store.
    std::error_code error;
    // An existing empty folder is accepted, so a folder may be prepared beforehand. A plain file,
    // a folder with entries and a folder that cannot be listed are all refused, because is_empty
    // gives false on an error.
    if (fs::exists(dir, error) && !(fs::is_directory(dir, error) && fs::is_empty(dir, error))) {
        report("'" + dir.string() + "' already exists and is not an empty folder; a store is never overwritten");
        return true;
    }
    if (fs::exists(escrow_file, error)) {
        report("the escrow key file '" + escrow_file.string() + "' already exists; it is never overwritten");
        return true;
    }
    return false;
}

// init --device: provisions the token of the devices file's entry `name`.
int init_device(const ParsedOptions &options, const std::string &name, const std::string &profile) {
    // Filled step by step: entry, profile, force flag and escrow key file before the token is
    // looked at, the two codes only after the checks on the token have passed.
    token::ProvisionOptions provision;
    CodeSources sources;
    // The code sources are resolved before the token is opened, so a bad --code-source ends the
    // command without touching the device.
    if (!code_sources_from(options.values_of("code-source"), sources)) return kExitFailed;
    if (!device_entry_named(name, provision.entry)) return kExitFailed;
    provision.profile = profile == "short" ? device::Profile::short_key : device::Profile::long_key;
    provision.force = options.flag("force");
    // An explicit --escrow-key wins over both refusals below, so a device named by a URI can be
    // provisioned only with that option.
    if (std::optional<std::string> file = options.value("escrow-key")) {
        provision.escrow_key_file = *file;
    } else {
        // Without a private data folder there is no safe default place, nor
        // a file name for a device named by a URI.
        if (token::is_pkcs11_uri(name))
            return usage_error("init", "a device named by a PKCS#11 URI has no default escrow key file: give --escrow-key FILE");
        // The default path is built from the device name. An empty path is the sign that no
        // default exists, and it must be caught here, before the path is tested for existence or
        // handed on.
        provision.escrow_key_file = files::device_escrow_key_file(files::locations(), name);
        if (provision.escrow_key_file.empty())
            return usage_error("init", "there is no private data folder for the escrow key file: give --escrow-key FILE");
    }
    // A token that is absent, or already holds a device when --force is not
    // given, and an existing escrow key file are reported before any code is
    // asked for; provision_token checks again once logged in.
    token::TokenReport state;
    // The report is used even when the call fails: its failure text, if there is one, is added to
    // the message after the module and token.
    if (Code code = token::inspect_token(provision.entry, state); code != Code::ok) {
        report_code("cannot open the device '" + name + "': module " + module_text(provision.entry, state) +
                        ", token " + token_text(provision.entry) +
                        (state.failure.empty() ? "" : ": " + state.failure),
                    code);
        return kExitFailed;
    }
    // This is tested ahead of the provisioned state, because --force does not help with a locked
    // PIN: provisioning needs the PIN to log in.
    if (state.pin_locked) {
        report_code("the user PIN of the token of '" + name + "' is locked; unlock it with the token's own tool",
                    Code::blocked);
        return kExitFailed;
    }
    // Every result other than not_provisioned counts as holding a device, error codes included. A
    // token whose device is damaged or incomplete therefore also needs --force before it is
    // replaced.
    if (state.provisioned != Code::not_provisioned && !provision.force) {
        report("the token of '" + name + "' already holds a corvsec device (provisioned: " +
               provisioned_text(state) + "); --force replaces it");
        return kExitFailed;
    }
    // --force has no say here. It allows the token's objects to be replaced, but an existing
    // escrow key file still stops the command.
    if (std::error_code ignored; fs::exists(provision.escrow_key_file, ignored)) {
        report("the escrow key file '" + provision.escrow_key_file.string() +
               "' already exists; it is never overwritten");
        return kExitFailed;
    }

    // Only a warning, and given before the prompt, since a wrong PIN entered now would use up the
    // last try.
    if (state.pin_final_try) report("warning: the token allows one more try of its user PIN");
    // The PIN is read first and the administrator code second. Input that supplies one code per
    // line depends on this order, so swapping the two reads would swap the codes.
    if (std::string error = sources.read("Token user PIN", CodeUse::existing, provision.user_pin);
        !error.empty()) {
        report(error);
        return kExitFailed;
    }
    if (std::string error = sources.read("New administrator code", CodeUse::new_code, provision.admin_code);
        !error.empty()) {
        report(error);
        return kExitFailed;
    }
    // The comparison takes the same time wherever the codes differ, so its duration tells nothing
    // about them.
    if (equal_constant_time(provision.user_pin, provision.admin_code)) {
        report("the administrator code must differ from the token's user PIN");
        return kExitFailed;
    }

    // Receives a further explanation from provision_token, which is added to the message below
    // only when it is not empty.
    std::string detail;
    if (Code code = token::provision_token(provision, detail); code != Code::ok) {
        // On a token the access code is its user PIN, so the meaning is given explicitly instead
        // of the table's general description of this code.
        if (code == Code::wrong_code) {
            report_code("cannot provision the device '" + name + "'", code, "wrong user PIN");
            return kExitFailed;
        }
        report_code("cannot provision the device '" + name + "'" + (detail.empty() ? "" : ": " + detail), code);
        return kExitFailed;
    }
    std::cout << "provisioned a " << profile << "-key device " << name << " on token '" << state.label << "'\n"
              << "escrow key file: " << provision.escrow_key_file.string() << '\n';
    return kExitOk;
}

}  // namespace

// The order of checks matters: options that contradict each other end with kExitUsage before a
// code source, a folder or a token is touched. Problems found later end with kExitFailed.
int run_init(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "init",
                                                {"store", "device", "profile", "escrow-key", "kdf-cost",
                                                 "min-code-length", "code-source"},
                                                kInitHelp, options, {"force"}))
        return *done;
    // The profile is checked once for both paths. After this line it is exactly "short" or "long",
    // which is why the later tests compare with "short" alone and the text can be printed in the
    // success message.
    std::string profile = options.value("profile").value_or("long");
    if (profile != "short" && profile != "long") return usage_error("init", "--profile is short or long");
    // The device branch always returns, so everything below it deals with a store only. Options
    // that make sense only for a store are refused rather than ignored.
    if (auto device = options.value("device")) {
        if (options.value("store")) return usage_error("init", "--store and --device exclude each other");
        if (options.value("kdf-cost") || options.value("min-code-length"))
            return usage_error("init", "--kdf-cost and --min-code-length are for a store; a token keeps its own PIN");
        if (*device == "DISK") return usage_error("init", "DISK is the key store: use --store");
        return init_device(options, *device, profile);
    }
    if (options.flag("force")) return usage_error("init", "--force is for --device; a store is never overwritten");
    store::CreateOptions create;
    create.profile = profile == "short" ? store::Profile::short_key : store::Profile::long_key;
    std::string cost = options.value("kdf-cost").value_or("default");
    if (cost != "default" && cost != "test") return usage_error("init", "--kdf-cost is default or test");
    create.kdf_cost = cost == "test" ? store::kTestKdfCost : store::kDefaultKdfCost;
    if (auto rule = options.value("min-code-length")) {
        // Holds how many characters stoi consumed. For "12x" that is 2 against a size of 3, so
        // trailing text is refused.
        std::size_t used = 0;
        int length = 0;
        try {
            length = std::stoi(*rule, &used);
        } catch (const std::exception &) {
            // Text that is no number, or a number too large for int, makes stoi throw. Zero can
            // never equal the size, because parse_options refuses empty values, so both cases
            // reach the usage error below.
            used = 0;
        }
        if (used != rule->size() || length < 1 || length > store::kMaxMinCodeLength)
            return usage_error("init", "--min-code-length is a number from 1 to " +
                                           std::to_string(store::kMaxMinCodeLength));
        create.min_code_length = length;
    }
    CodeSources sources;
    if (!code_sources_from(options.values_of("code-source"), sources)) return kExitFailed;
    // Must be set before the next line, which derives the default escrow key file from this
    // folder.
    create.dir = store_dir_option(options);
    create.escrow_key_file = options.value("escrow-key").value_or(files::store_escrow_key_file(create.dir).string());
    if (refuse_existing(create.dir, create.escrow_key_file)) return kExitFailed;

    std::string error = sources.read("New access code", CodeUse::new_code, create.access_code);
    // The length rule is applied only if reading succeeded, so a read error is not replaced by a
    // complaint about a short code. It runs before the administrator code is asked for.
    if (error.empty()) error = access_code_rule_error(create.access_code, create.min_code_length);
    if (!error.empty()) {
        report(error);
        return kExitFailed;
    }
    if (std::string error = sources.read("New administrator code", CodeUse::new_code, create.admin_code);
        !error.empty()) {
        report(error);
        return kExitFailed;
    }
    if (equal_constant_time(create.access_code, create.admin_code)) {
        report("the administrator code must differ from the access code");
        return kExitFailed;
    }
    // Given just before the store is made. The cost is a property of the new store, so the warning
    // does not stop the command.
    if (cost == "test") report("warning: low key-derivation cost; this store's codes are cheap to guess");

    if (Code code = store::create_store(create); code != Code::ok) {
        report_code("cannot create a store in '" + create.dir.string() + "'", code);
        return kExitFailed;
    }
    std::cout << "created a " << profile << "-key store in " << create.dir.string() << '\n'
              << "escrow key file: " << create.escrow_key_file.string() << '\n';
    return kExitOk;
}

}  // namespace corvsec::tool
