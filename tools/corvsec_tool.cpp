// corvsec-tool: creates the DISK device's key store and administers it
// (status, unblocking, changing the access code), provisions and reports on
// the PKCS#11 token devices of the devices file, checks a device before a
// run, opens escrow deposits and lists the library's completion codes.
#include <openssl/crypto.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "corvsec_version.h"
#include "tool_commands.h"
#include "tool_support.h"

namespace {

using namespace corvsec::tool;

// Both the overall help and the dispatch in run_command() walk this table, so a row added here is
// listed and runnable at once. Row order is the order of the help's list. A name is matched
// exactly and should stay under 13 characters, the width of the help's name column.
constexpr Command kCommands[] = {
    {"init", "create a key store, or provision a token device", run_init},
    {"status", "show a store's profile, keys and tries left, or a token's state", run_status},
    {"check", "tell what would stop a self-test of a device, before the run", run_check},
    {"devices", "list the devices file's token devices and their state", run_devices},
    {"unblock", "reset the tries with the administrator code, setting a new access code", run_unblock},
    {"change-code", "change the access code", run_change_code},
    {"escrow-open", "open an escrow deposit with the escrow authority's key file", run_escrow_open},
    {"codes", "list the library's completion codes", run_codes},
};

void print_version() {
    std::cout << "corvsec-tool " << CORVSEC_VERSION_TEXT << '\n';
}

// The version macro is joined to its neighbours as adjacent string literals, so it has to stay a
// literal. OpenSSL_version() is called instead to name the OpenSSL library in use at run time.
void print_overall_help() {
    std::cout << "Usage: corvsec-tool [OPTIONS] COMMAND [OPTIONS]\n"
                 "       corvsec-tool help COMMAND | COMMAND --help\n"
                 "       corvsec-tool --version\n\n"
                 "corvsec-tool " CORVSEC_VERSION_TEXT ", with the corvsec library " CORVSEC_VERSION_TEXT " on "
              << OpenSSL_version(OPENSSL_VERSION) << "\n\nCommands:\n";
    for (const Command &command : kCommands) {
        std::string name(command.name);
        // Pads the name to a fixed column: "init" gets nine spaces, "change-code" two. resize()
        // also cuts, so a name of 13 characters or more would lose its end or run into the
        // summary.
        name.resize(13, ' ');
        std::cout << "  " << name << command.summary << '\n';
    }
    // The defaults, the minimum code length and the exit statuses are plain text here, not derived
    // from the code that applies them: a change there has to be repeated by hand.
    std::cout << "\nCodes are read from the terminal without echo, or one per line from standard\n"
                 "input when it is not a terminal; never from the command line. For scripts,\n"
                 "each -c, --code-source SRC gives the next code the command asks for:\n"
                 "  stdin       a line of standard input      fd:N       a line of descriptor N\n"
                 "  file:PATH   a line of the file            env:VAR    the variable's value\n"
                 "The last of them, when it is a line source, gives the codes after it too.\n"
                 "A new access code has at least 4 characters, unless init --min-code-length\n"
                 "set another rule for the store.\n\n"
                 "The store is --store DIR, else $CORVSEC_STORE, else $XDG_DATA_HOME/corvsec/store,\n"
                 "else ~/.local/share/corvsec/store.\n"
                 "Devices other than DISK are PKCS#11 tokens named in the devices file:\n"
                 "$CORVSEC_DEVICES, else $XDG_CONFIG_HOME/corvsec/devices.conf, else\n"
                 "~/.config/corvsec/devices.conf. Each entry is a section [NAME] with\n"
                 "'module = ' a p11-kit module name or an absolute path, and 'token = ' the\n"
                 "token's label or 'serial = ' its serial number, or 'uri = ' a PKCS#11 URI that\n"
                 "names both. init --device, status --device, check --device and devices work on\n"
                 "them; --devices FILE names another devices file. A PKCS#11 URI (RFC 7512) names\n"
                 "a device without the file: --device 'pkcs11:token=LABEL?module-name=MODULE'\n"
                 "(or serial=SERIAL, module-path=/PATH/TO/MODULE.so). A token keeps its own user\n"
                 "PIN as the access code.\n\n"
                 "Exit status: 0 success, 1 the operation failed (or check found a problem),\n"
                 "2 usage error.\n";
}

// Options given before the command ("corvsec-tool -s DIR status") are the
// command's, as if given after its name.
Arguments command_first(const Arguments &arguments) {
    // Guesses from the spelling alone whether the next word belongs to the option, since the
    // command is not known yet. "--store" and "-s" take it, "--store=DIR" does not. Another option
    // without a value has to be named here beside --force, or the command after it would be
    // skipped as its value.
    const auto takes_value = [](const std::string &option) {
        if (option.find('=') != std::string::npos || option == "--force" || option == "-f") return false;
        return option.rfind("--", 0) == 0 || option.size() == 2;  // "-sDIR" carries its value
    };
    std::size_t at = 0;
    // Stops at the first word that is no option, which becomes the command. A lone "-", "--" and
    // the help and version options stop it too, so that run_command() sees them as the first word.
    while (at < arguments.size() && arguments[at].size() > 1 && arguments[at][0] == '-' && arguments[at] != "--" &&
           arguments[at] != "--help" && arguments[at] != "-h" && arguments[at] != "--version" && arguments[at] != "-V")
        at += takes_value(arguments[at]) ? 2 : 1;
    // An option missing its value can push `at` one past the end: "-s" alone gives 2 for a size of
    // 1. Without a command the words go back unchanged, and run_command() refuses the leading
    // option as an unknown command.
    if (at == 0 || at >= arguments.size()) return arguments;
    // With "-s DIR status X", `at` is 2 and the result is "status -s DIR X": options keep their
    // order and come before the command's own arguments.
    Arguments reordered{arguments[at]};
    reordered.insert(reordered.end(), arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(at));
    reordered.insert(reordered.end(), arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
    return reordered;
}

int run_command(const Arguments &given) {
    const Arguments arguments = command_first(given);
    if (arguments.empty()) return usage_error("", "no command given");
    const std::string &name = arguments.front();
    // After the reordering, "-s DIR --version" arrives here as three words and is refused; the
    // overall help below ignores words after --help.
    if (name == "--version" || name == "-V") {
        if (arguments.size() > 1) return usage_error("", "--version takes no arguments");
        print_version();
        return kExitOk;
    }
    // Takes "help" on its own, so the branch below can rely on arguments[1].
    if (name == "--help" || name == "-h" || (name == "help" && arguments.size() == 1)) {
        print_overall_help();
        return kExitOk;
    }
    if (name == "help") {
        if (arguments.size() > 2) return usage_error("", "help takes one command name");
        if (arguments[1] == "help") {
            std::cout << "Usage: corvsec-tool help [COMMAND]\n\n"
                         "Prints the help of COMMAND (the same as 'corvsec-tool COMMAND --help'), or\n"
                         "without one the tool's overall help: its commands, code sources and exit\n"
                         "statuses.\n";
            return kExitOk;
        }
        // Help for one command is printed by the command itself, given --help as its sole
        // argument, which keeps both spellings identical.
        for (const Command &command : kCommands)
            if (command.name == arguments[1]) return command.run({"--help"});
        return usage_error("", "unknown command '" + arguments[1] + "'");
    }
    // The command receives the words after its name, not the name.
    for (const Command &command : kCommands)
        if (command.name == name) return command.run(Arguments(arguments.begin() + 1, arguments.end()));
    return usage_error("", "unknown command '" + name + "'");
}

}  // namespace

int main(int argc, char **argv) {
#ifdef __linux__
    // The tool holds codes and private keys: the system writes no core file
    // of it, and no other process of the account may trace it or read its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    int status = run_command(Arguments(argv + 1, argv + argc));
    // What could not be written to standard output (a full disk, a closed
    // descriptor) makes the run fail, like any other failed operation.
    std::cout.flush();
    // The order matters: std::cout by default passes its text to stdout, so it is flushed first;
    // ferror() catches an earlier failed write that a later flush would not show; fclose() comes
    // last because the stream is unusable afterwards.
    if (!std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::fclose(stdout) != 0) {
        report(std::string("write error on standard output: ") + std::strerror(errno));
        // A status that already tells of a failure is kept, so a usage error is not turned into a
        // plain failure.
        if (status == kExitOk) status = kExitFailed;
    }
    return status;
}
