// Option parsing, messages and hexadecimal text for corvsec-tool.
#include "tool_support.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "code_input.h"
#include "core/failure.h"
#include "core/hex.h"
#include "files/locations.h"
#include "token/pkcs11_uri.h"

namespace corvsec::tool {

// Turns a command line into ParsedOptions and supplies the messages, exit statuses and text
// conversions the commands use. start_command is the entry: it runs parse_options, applies checks
// common to several commands, answers --help, and returns an exit status only when the command
// should end. The commands then query the result through value, values_of and flag. Messages go to
// standard error, and those built from a completion code also consume the reason the library
// recorded, so a code should be reported before another operation replaces that record.
std::optional<std::string> ParsedOptions::value(std::string_view name) const {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// A name that was not given yields an empty list, so callers can loop over the result without a
// test. Only names stored in `repeated` are found here, not those in `values`.
std::vector<std::string> ParsedOptions::values_of(std::string_view name) const {
    auto found = repeated.find(name);
    return found == repeated.end() ? std::vector<std::string>{} : found->second;
}

bool ParsedOptions::flag(std::string_view name) const { return flags.find(name) != flags.end(); }

namespace {

bool listed(const std::vector<std::string> &names, std::string_view name) {
    for (const std::string &n : names)
        if (n == name) return true;
    return false;
}

// "-sDIR" or "-s" becomes "--store=DIR" or "--store"; empty when the letter
// is not a known short option.
std::string long_form(const std::string &argument) {
    // Reads the second character, so the argument must have at least two. parse_options checks
    // that before it calls.
    for (const ShortOption &option : kShortOptions)
        if (argument[1] == option.letter) {
            std::string text = "--" + std::string(option.name);
            // Whatever follows the letter becomes a value, for flags too: "-fx" turns into
            // "--force=x", which parse_options then refuses because a flag takes no value.
            if (argument.size() > 2) text += "=" + argument.substr(2);
            return text;
        }
    return {};
}

}  // namespace

// One pass from left to right that stops at the first error. By then `out` may already hold the
// options before it, so callers must not use it when the returned text is not empty.
std::string parse_options(const std::vector<std::string> &arguments, const std::vector<std::string> &allowed,
                          ParsedOptions &out, const std::vector<std::string> &flags) {
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        // No command takes positional arguments, so anything after "--" is an error, a second "--"
        // included.
        if (options_ended) return "unexpected argument '" + argument + "'";
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on after --help, so a mistake elsewhere on the line is still reported,
            // and wins over the help text.
            out.help = true;
            continue;
        }
        if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-') {
            std::string expanded = long_form(argument);
            if (expanded.empty()) return "unknown option '" + argument.substr(0, 2) + "'";
            // From here on a short option is handled as its long form, so error messages show the
            // long name.
            argument = expanded;
        }
        // Catches plain words and a single "-", which the branch for short options lets through
        // because it has only one character.
        if (argument.rfind("--", 0) != 0 || argument.size() == 2) return "unexpected argument '" + argument + "'";
        std::string name = argument.substr(2), value;
        bool has_value = false;
        // Splits at the first equals sign only, so a value may contain more of them:
        // "--device=pkcs11:token=A" gives the name "device" and the value "pkcs11:token=A".
        if (std::size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            has_value = true;
        }
        if (listed(flags, name)) {
            if (has_value) return "option '--" + name + "' takes no value";
            if (!out.flags.insert(name).second) return "option '--" + name + "' given twice";
            continue;
        }
        if (!listed(allowed, name)) return "unknown option '--" + name + "'";
        if (!has_value) {
            if (i + 1 >= arguments.size()) return "option '--" + name + "' needs a value";
            // The next argument is taken as the value whatever it looks like, and advancing the
            // index keeps the loop from parsing it again as an option.
            value = arguments[++i];
        }
        // Covers both "--store=" and an empty argument after "--store". Later code relies on it: a
        // value that is present is never empty.
        if (value.empty()) return "option '--" + name + "' needs a value";
        if (name == "code-source") {
            out.repeated[name].push_back(value);
            continue;
        }
        if (!out.values.emplace(name, value).second) return "option '--" + name + "' given twice";
    }
    return {};
}

void report(std::string_view what) { std::cerr << "corvsec-tool: " << what << '\n'; }

namespace {

// ": <reason>" when the library recorded why it gave `code`, else empty. The
// record is taken, so that a later failure records its own reason.
std::string recorded_reason(Code code) {
    // A recorded reason is used only if it belongs to this very code. A record left by a different
    // failure would explain the wrong thing.
    const bool same = code != Code::ok && recorded_failure().code == code;
    const std::string text = same ? recorded_failure_text() : std::string();
    // The text was copied above, so the record can go. It is cleared even when it did not match.
    clear_failure();
    return text.empty() ? text : ": " + text;
}

}  // namespace

std::string code_text(Code code) {
    std::string_view description = "unknown completion code";
    for (const CodeInfo &info : code_table())
        if (info.code == code) description = info.description;
    return std::string(code_name(code)) + " (" + std::string(description) + ")" + recorded_reason(code);
}

void report_code(std::string_view what, Code code, std::string_view meaning) {
    std::cerr << "corvsec-tool: " << what << ": ";
    if (meaning.empty()) std::cerr << code_text(code) << '\n';
    else std::cerr << code_name(code) << " (" << meaning << ")" << recorded_reason(code) << '\n';
}

int usage_error(std::string_view command, std::string_view what) {
    report(what);
    std::cerr << "Try 'corvsec-tool " << command << (command.empty() ? "" : " ") << "--help'.\n";
    return kExitUsage;
}

std::optional<int> start_command(const std::vector<std::string> &arguments, std::string_view command,
                                 const std::vector<std::string> &allowed, std::string_view help,
                                 ParsedOptions &out, const std::vector<std::string> &flags) {
    // Every command that takes --device takes the devices file it is named in.
    std::vector<std::string> options = allowed;
    // The caller need not list "devices" itself. The test for its presence keeps the name from
    // being added twice.
    if (listed(options, "device") && !listed(options, "devices")) options.push_back("devices");
    if (std::string error = parse_options(arguments, options, out, flags); !error.empty())
        return usage_error(command, error);
    // The choice is passed on through the environment of this process, replacing an inherited
    // value, so it has to happen before the devices file is looked up.
    if (std::optional<std::string> file = out.value("devices")) ::setenv("CORVSEC_DEVICES", file->c_str(), 1);
    // A device URI with a PIN is refused before anything repeats it.
    if (std::optional<std::string> device = out.value("device");
        device && token::is_pkcs11_uri(*device) &&
        (device->find("pin-value=") != std::string::npos || device->find("pin-source=") != std::string::npos))
        return usage_error(command, "the PKCS#11 URI of --device carries a PIN (its text is not repeated): "
                                    "a PIN is never taken from a URI, it is asked for");
    for (const std::string &source : out.values_of("code-source"))
        if (std::string error = code_source_syntax_error(source); !error.empty()) return usage_error(command, error);
    // Help is answered last, after the syntax checks, and as a success on standard output.
    if (out.help) {
        std::cout << help;
        return kExitOk;
    }
    return std::nullopt;
}

std::filesystem::path store_dir_option(const ParsedOptions &options) {
    if (auto dir = options.value("store")) return *dir;
    return files::locations().store_folder;
}

std::string hex_text(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half of the byte comes first: 0xA7 gives index 10 and then 7, so the text is
        // "a7".
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Collects into a local buffer and assigns `out` only on success, so the caller's bytes stay
// unchanged when the text is refused.
bool parse_hex(std::string_view text, Bytes &out) {
    Bytes bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        // A last digit without a partner is refused. White space may separate pairs but not split
        // one: "0a 1f" gives the bytes 10 and 31, while "0 a" fails.
        if (i + 1 >= text.size()) return false;
        int high = hex_digit_value(text[i]), low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    // Empty text, or text of white space alone, is an error and not an empty result.
    if (bytes.empty()) return false;
    out = std::move(bytes);
    return true;
}

// Counts bytes, not displayed characters, so a character encoded in two bytes counts twice. A code
// of exactly the minimum length passes.
std::string access_code_rule_error(ByteView code, int min_length) {
    if (code.size() >= static_cast<std::size_t>(min_length)) return {};
    return "the new access code is shorter than " + std::to_string(min_length) +
           " characters, the store's rule (set at init with --min-code-length)";
}

void print_secret_text(std::vector<char, WipingAllocator<char>> &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing hands the text over right away instead of leaving it in the stream's buffer until
    // some later output.
    std::fflush(stdout);
    // Wiping must come before clear(), which sets the size to zero and would leave nothing to
    // wipe. The caller's text is empty afterwards.
    wipe(text.data(), text.size());
    text.clear();
}

}  // namespace corvsec::tool
