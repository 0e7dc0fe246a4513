// corvsec-tool: creates the DISK device's key store and administers it
// (status, unblocking, changing the access code), provisions and reports on
// the PKCS#11 token devices of the devices file, opens escrow deposits and
// lists the library's completion codes.
#include <iostream>

#include "tool_commands.h"
#include "tool_support.h"

namespace {

using namespace corvsec::tool;

constexpr Command kCommands[] = {
    {"init", "create a key store, or provision a token device", run_init},
    {"status", "show a store's profile, keys and tries left, or a token's state", run_status},
    {"devices", "list the devices file's token devices and their state", run_devices},
    {"unblock", "reset the tries with the administrator code, setting a new access code", run_unblock},
    {"change-code", "change the access code", run_change_code},
    {"escrow-open", "open an escrow deposit with the escrow authority's key file", run_escrow_open},
    {"codes", "list the library's completion codes", run_codes},
};

void print_overall_help() {
    std::cout << "Usage: corvsec-tool COMMAND [OPTIONS]\n"
                 "       corvsec-tool COMMAND --help\n\n"
                 "Commands:\n";
    for (const Command &command : kCommands) {
        std::string name(command.name);
        name.resize(13, ' ');
        std::cout << "  " << name << command.summary << '\n';
    }
    std::cout << "\nCodes are read from the terminal without echo, or one per line from standard\n"
                 "input when it is not a terminal; never from the command line.\n"
                 "The store is --store DIR, else $CORVSEC_STORE, else $XDG_DATA_HOME/corvsec/store,\n"
                 "else ~/.local/share/corvsec/store.\n"
                 "Devices other than DISK are PKCS#11 tokens named in the devices file:\n"
                 "$CORVSEC_DEVICES, else $XDG_CONFIG_HOME/corvsec/devices.conf, else\n"
                 "~/.config/corvsec/devices.conf. Each entry is a section [NAME] with\n"
                 "'module = ' a p11-kit module name or an absolute path, and 'token = ' the\n"
                 "token's label or 'serial = ' its serial number. init --device, status --device\n"
                 "and devices work on them; a token keeps its own user PIN as the access code.\n\n"
                 "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";
}

}  // namespace

int main(int argc, char **argv) {
    Arguments arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usage_error("", "no command given");
    const std::string &name = arguments.front();
    if (name == "--help" || name == "-h" || name == "help") {
        print_overall_help();
        return kExitOk;
    }
    for (const Command &command : kCommands)
        if (command.name == name) return command.run(Arguments(arguments.begin() + 1, arguments.end()));
    return usage_error("", "unknown command '" + name + "'");
}
