// corvsec-tool init: creates a key store, generating every key.
#include <iostream>
#include <system_error>

#include "code_input.h"
#include "store/key_store.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitHelp =
    "Usage: corvsec-tool init [--store DIR] [--profile short|long] [--escrow-key FILE]\n"
    "                         [--kdf-cost default|test]\n\n"
    "Creates a key store: key pairs 0, 1, 2, accreditations 0, 1, 2, 9 signed by a new\n"
    "authority key, and a 1024-bit escrow key pair. Reads the new access code, then the\n"
    "administrator code (each twice on a terminal; one per line from standard input\n"
    "otherwise). Never overwrites a store or an escrow key file.\n\n"
    "  --store DIR          the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  --profile P          short: 512-bit keys; long: 1024-bit keys (default)\n"
    "  --escrow-key FILE    where the escrow authority's private key is written, encrypted\n"
    "                       under the administrator code (default: <store folder>.escrow.pem)\n"
    "  --kdf-cost C         default: scrypt N=2^15, r=8, p=1. test: N=2^10, for tests and\n"
    "                       demonstrations only; it makes guessing the codes of a copied\n"
    "                       store far cheaper\n";

fs::path escrow_file_beside(const fs::path &dir) {
    fs::path folder = dir.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.string() + ".escrow.pem";
}

// A friendly refusal before any code is asked for; create_store checks again.
bool refuse_existing(const fs::path &dir, const fs::path &escrow_file) {
    std::error_code error;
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

}  // namespace

int run_init(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(
            arguments, "init", {"store", "profile", "escrow-key", "kdf-cost"}, kInitHelp, options))
        return *done;
    store::CreateOptions create;
    std::string profile = options.value("profile").value_or("long");
    if (profile != "short" && profile != "long") return usage_error("init", "--profile is short or long");
    create.profile = profile == "short" ? store::Profile::short_key : store::Profile::long_key;
    std::string cost = options.value("kdf-cost").value_or("default");
    if (cost != "default" && cost != "test") return usage_error("init", "--kdf-cost is default or test");
    create.kdf_cost = cost == "test" ? store::kTestKdfCost : store::kDefaultKdfCost;
    create.dir = store_dir_option(options);
    create.escrow_key_file = options.value("escrow-key").value_or(escrow_file_beside(create.dir).string());
    if (refuse_existing(create.dir, create.escrow_key_file)) return kExitFailed;

    if (std::string error = read_code("New access code", CodeUse::new_code, create.access_code); !error.empty()) {
        report(error);
        return kExitFailed;
    }
    if (std::string error = read_code("New administrator code", CodeUse::new_code, create.admin_code);
        !error.empty()) {
        report(error);
        return kExitFailed;
    }
    if (equal_constant_time(create.access_code, create.admin_code)) {
        report("the administrator code must differ from the access code");
        return kExitFailed;
    }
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
