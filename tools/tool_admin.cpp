// corvsec-tool unblock and change-code.
#include <iostream>

#include "code_input.h"
#include "store/store_admin.h"
#include "tool_commands.h"
#include "store_access.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

constexpr std::string_view kUnblockHelp =
    "Usage: corvsec-tool unblock [-s DIR] [-c SOURCE]...\n\n"
    "Reads the administrator code, then a new access code (twice on a terminal), sets\n"
    "the new access code and resets the tries to 3. The new code must be as long as\n"
    "the store's rule (status shows it; 4 characters unless init chose another).\n"
    "After 3 wrong administrator codes in a row each further try waits, 2 s doubling\n"
    "to at most an hour; a try too soon is refused without being evaluated.\n\n"
    "  -s, --store DIR          the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  -c, --code-source SRC    where the codes come from (see corvsec-tool --help)\n";

constexpr std::string_view kChangeCodeHelp =
    "Usage: corvsec-tool change-code [-s DIR] [-c SOURCE]...\n\n"
    "Reads the current access code, then the new one (twice on a terminal). A wrong\n"
    "current code spends one of the store's tries, as at any presentation. The new\n"
    "code must be as long as the store's rule (4 characters unless init chose another).\n\n"
    "  -s, --store DIR          the store folder (default: $CORVSEC_STORE, else the user's data folder)\n"
    "  -c, --code-source SRC    where the codes come from (see corvsec-tool --help)\n";

// The status of the store in `dir`; false, with the reason reported, when it
// does not open.
bool store_is_usable(const std::filesystem::path &dir, store::StoreStatus &status) {
    // The system's reason first: an unreadable or foreign store, or one whose
    // folder cannot be written, is told as such, path and reason.
    if (const StoreAccess access = examine_store(dir); !access.problems.empty()) {
        for (const std::string &problem : access.problems) report(problem);
        return false;
    }
    if (Code code = store::read_store_status(dir, status); code != Code::ok) {
        report_code("cannot read the store in '" + dir.string() + "'", code);
        return false;
    }
    return true;
}

// The store's status as it stands now; tries_left -1 when it does not open.
store::StoreStatus current_status(const std::filesystem::path &dir) {
    store::StoreStatus status;
    if (store::read_store_status(dir, status) != Code::ok) status.tries_left = -1;
    return status;
}

// What setting a new access code needs: the store folder, then the code that
// authorises the change (asked for with `authorising_prompt`) and the new
// access code. The store is opened first, so that a missing or damaged one is
// reported before any code is asked for. False, with the fault reported, when
// any of it is missing.
bool read_code_change(const ParsedOptions &options, std::string_view authorising_prompt,
                      std::filesystem::path &dir, SecretBytes &authorising, SecretBytes &new_code) {
    dir = store_dir_option(options);
    CodeSources sources;
    store::StoreStatus status;
    if (!code_sources_from(options.values_of("code-source"), sources) || !store_is_usable(dir, status))
        return false;
    std::string error = sources.read(authorising_prompt, CodeUse::existing, authorising);
    if (error.empty()) error = sources.read("New access code", CodeUse::new_code, new_code);
    if (error.empty()) error = access_code_rule_error(new_code, status.min_code_length);
    if (error.empty()) return true;
    report(error);
    return false;
}

}  // namespace

int run_unblock(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done = start_command(arguments, "unblock", {"store", "code-source"}, kUnblockHelp, options))
        return *done;
    std::filesystem::path dir;
    SecretBytes admin_code, new_code;
    if (!read_code_change(options, "Administrator code", dir, admin_code, new_code)) return kExitFailed;
    if (equal_constant_time(admin_code, new_code)) {
        report("the access code must differ from the administrator code");
        return kExitFailed;
    }
    if (Code code = store::unblock(dir, admin_code, new_code); code != Code::ok) {
        std::string hint = code == Code::wrong_code ? "wrong administrator code" : "";
        if (code == Code::admin_code_delayed)
            hint = "after " + std::to_string(store::kFreeAdminFailures) +
                   " wrong administrator codes in a row each try waits; try again in " +
                   std::to_string(current_status(dir).admin_wait_seconds) + " s";
        report_code("cannot unblock the store", code, hint);
        return kExitFailed;
    }
    std::cout << "unblocked " << dir.string() << ": new access code set, 3 tries left\n";
    return kExitOk;
}

int run_change_code(const Arguments &arguments) {
    ParsedOptions options;
    if (std::optional<int> done =
            start_command(arguments, "change-code", {"store", "code-source"}, kChangeCodeHelp, options))
        return *done;
    std::filesystem::path dir;
    SecretBytes old_code, new_code;
    if (!read_code_change(options, "Current access code", dir, old_code, new_code)) return kExitFailed;
    if (Code code = store::change_code(dir, old_code, new_code); code != Code::ok) {
        if (code == Code::wrong_code)
            report_code("cannot change the access code", code,
                        "wrong access code, " + std::to_string(current_status(dir).tries_left) + " tries left");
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
