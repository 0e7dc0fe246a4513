// corvsec-tool's commands. Each takes the arguments after its name and
// returns the tool's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvsec::tool {

using Arguments = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(const Arguments &arguments);
};

int run_init(const Arguments &arguments);
int run_status(const Arguments &arguments);
int run_check(const Arguments &arguments);
int run_unblock(const Arguments &arguments);
int run_change_code(const Arguments &arguments);
int run_escrow_open(const Arguments &arguments);
int run_codes(const Arguments &arguments);
int run_devices(const Arguments &arguments);

}  // namespace corvsec::tool
