// corvsec-tool unblock and change-code.
#include <iostream>

#include "code_input.h"
#include "store/key_store.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

constexpr std::string_view kUnblockHelp =
    "Usage: corvsec-tool unblock [--store DIR]\n\n"
    "Reads the administrator code, then a new access code (twice on a terminal), sets\n"
    "the new access code and resets the tries to 3.\n";

constexpr std::string_view kChangeCodeHelp =
    "Usage: corvsec-tool change-code [--store DIR]\n\n"
    "Reads the current access code, then the new one (twice on a terminal). A wrong\n"
    "current code spends one of the store's tries, as at any presentation.\n";

// Whether the store in `dir` opens; reports why when it does not.
bool store_is_usable(const std::filesystem::path &dir) {
    std::unique_ptr<store::KeyStore> store;
    if (Code code = store::KeyStore::open(dir, store); code != Code::ok) {
        report_code("cannot read the store in '" + dir.string() + "'", code);
        return false;
    }
    return true;
}

int tries_left(const std::filesystem::path &dir) {
    std::unique_ptr<store::KeyStore> store;
    store::StoreStatus status;
    if (store::KeyStore::open(dir, store) != Code::ok || store->status(status) != Code::ok) return -1;
    return status.tries_left;
}

// What setting a new access code needs: the store folder, then the code that
// authorises the change (asked for with `authorising_prompt`) and the new
// access code. The store is opened first, so that a missing or damaged one is
// reported before any code is asked for. False, with the fault reported, when
// any of it is missing.
bool read_code_change(const ParsedOptions &options, std::string_view authorising_prompt,
                      std::filesystem::path &dir, SecretBytes &authorising, SecretBytes &new_code) {
    dir = store_dir_option(options);
    if (!store_is_usable(dir)) return false;
    std::string error = read_code(authorising_prompt, CodeUse::existing, authorising);
    if (error.empty()) error = read_code("New access code", CodeUse::new_code, new_code);
    if (error.empty()) return true;
    report(error);
    return false;
}

}  // namespace

int run_unblock(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "unblock", {"store"}, kUnblockHelp, options))
        return *done;
    std::filesystem::path dir;
    SecretBytes admin_code, new_code;
    if (!read_code_change(options, "Administrator code", dir, admin_code, new_code)) return kExitFailed;
    if (equal_constant_time(admin_code, new_code)) {
        report("the access code must differ from the administrator code");
        return kExitFailed;
    }
    if (Code code = store::unblock(dir, admin_code, new_code); code != Code::ok) {
        report_code(code == Code::wrong_code ? "wrong administrator code" : "cannot unblock the store", code);
        return kExitFailed;
    }
    std::cout << "unblocked " << dir.string() << ": new access code set, 3 tries left\n";
    return kExitOk;
}

int run_change_code(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done =
            start_command(arguments, "change-code", {"store"}, kChangeCodeHelp, options))
        return *done;
    std::filesystem::path dir;
    SecretBytes old_code, new_code;
    if (!read_code_change(options, "Current access code", dir, old_code, new_code)) return kExitFailed;
    if (Code code = store::change_code(dir, old_code, new_code); code != Code::ok) {
        if (code == Code::wrong_code)
            report_code("wrong access code (" + std::to_string(tries_left(dir)) + " tries left)", code);
        else if (code == Code::blocked)
            report_code("the store is blocked; unblock it with the administrator code", code);
        else
            report_code("cannot change the access code", code);
        return kExitFailed;
    }
    std::cout << "access code changed for " << dir.string() << '\n';
    return kExitOk;
}

}  // namespace corvsec::tool
