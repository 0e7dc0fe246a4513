// corvsec-tool unblock and change-code.
#include <iostream>

#include "code_input.h"
#include "store/key_store.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

// Opens the store first, so that a missing or damaged one is reported
// before any code is asked for.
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

bool read_codes(std::string_view first_prompt, CodeUse first_use, SecretBytes &first,
                std::string_view second_prompt, CodeUse second_use, SecretBytes &second) {
    std::string error = read_code(first_prompt, first_use, first);
    if (error.empty()) error = read_code(second_prompt, second_use, second);
    if (error.empty()) return true;
    report(error);
    return false;
}

}  // namespace

int run_unblock(const Arguments &arguments) {
    ParsedOptions options;
    if (std::string error = parse_options(arguments, {"store"}, options); !error.empty())
        return usage_error("unblock", error);
    if (options.help) {
        std::cout << "Usage: corvsec-tool unblock [--store DIR]\n\n"
                     "Reads the administrator code, then a new access code (twice on a terminal), sets\n"
                     "the new access code and resets the tries to 3.\n";
        return kExitOk;
    }
    std::filesystem::path dir = store_dir_option(options);
    if (!store_is_usable(dir)) return kExitFailed;
    SecretBytes admin_code, new_code;
    if (!read_codes("Administrator code", CodeUse::existing, admin_code, "New access code", CodeUse::new_code,
                    new_code))
        return kExitFailed;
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
    if (std::string error = parse_options(arguments, {"store"}, options); !error.empty())
        return usage_error("change-code", error);
    if (options.help) {
        std::cout << "Usage: corvsec-tool change-code [--store DIR]\n\n"
                     "Reads the current access code, then the new one (twice on a terminal). A wrong\n"
                     "current code spends one of the store's tries, as at any presentation.\n";
        return kExitOk;
    }
    std::filesystem::path dir = store_dir_option(options);
    if (!store_is_usable(dir)) return kExitFailed;
    SecretBytes old_code, new_code;
    if (!read_codes("Current access code", CodeUse::existing, old_code, "New access code", CodeUse::new_code,
                    new_code))
        return kExitFailed;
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
