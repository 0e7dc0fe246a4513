// What every corvsec-tool command shares: exit statuses, option parsing,
// messages, hexadecimal text.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/code.h"
#include "core/secret.h"

namespace corvsec::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation was tried and failed
inline constexpr int kExitUsage = 2;   // the command line was wrong

// The options a command takes: each "--name VALUE" or "--name=VALUE" (a name
// in `allowed`), or a flag "--name" without a value (a name in `flags`), at
// most once, except --code-source, which may repeat. The short forms of
// kShortOptions work too ("-s DIR", "-sDIR", "-f"); "--" ends the options;
// "--help" or "-h" anywhere before it asks for the command's help.
struct ParsedOptions {
    std::map<std::string, std::string, std::less<>> values;
    std::map<std::string, std::vector<std::string>, std::less<>> repeated;
    std::set<std::string, std::less<>> flags;
    bool help = false;
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values_of(std::string_view name) const;
    bool flag(std::string_view name) const;
};

struct ShortOption {
    char letter;
    std::string_view name;
};
inline constexpr ShortOption kShortOptions[] = {
    {'s', "store"}, {'d', "device"}, {'p', "profile"}, {'e', "escrow-key"}, {'f', "force"}, {'c', "code-source"},
};
// An error text, or empty when the arguments parsed.
std::string parse_options(const std::vector<std::string> &arguments, const std::vector<std::string> &allowed,
                          ParsedOptions &out, const std::vector<std::string> &flags = {});

// "corvsec-tool: <what>" on standard error.
void report(std::string_view what);
// "CORVSEC_NAME (description)", then ": <reason>" when the library recorded
// why it gave that code (the record is then cleared).
std::string code_text(Code code);
// "corvsec-tool: <what>: CORVSEC_NAME (description)" on standard error, or
// with `meaning` in place of the table's description ("wrong administrator
// code" rather than the code's "wrong access code").
void report_code(std::string_view what, Code code, std::string_view meaning = {});
// A usage error: the message, then a pointer to the command's help.
int usage_error(std::string_view command, std::string_view what);

// Starts the command `command`: parses its options (`allowed`, and the flags
// `flags`) into `out`. Gives the exit status when the command ends here (a
// usage error, or "--help" answered by printing `help`), and nothing when the
// command goes on.
std::optional<int> start_command(const std::vector<std::string> &arguments, std::string_view command,
                                 const std::vector<std::string> &allowed, std::string_view help,
                                 ParsedOptions &out, const std::vector<std::string> &flags = {});

// The store folder from --store, or the default one.
std::filesystem::path store_dir_option(const ParsedOptions &options);

std::string hex_text(ByteView bytes);
// Hexadecimal digits, in pairs, with any white space between pairs.
bool parse_hex(std::string_view text, Bytes &out);

// An error text when a new access code is shorter than `min_length` bytes,
// the store's rule; else empty.
std::string access_code_rule_error(ByteView code, int min_length);

// Writes text to standard output, and wipes the text.
void print_secret_text(std::vector<char, WipingAllocator<char>> &text);

}  // namespace corvsec::tool
