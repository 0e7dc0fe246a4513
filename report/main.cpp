// corvchk-report: reads the output of one console run, from a file or from
// standard input (corvchk DISK CODE | corvchk-report), and tells whether
// every step of the device's profile passed; writes the result as JUnit
// XML, JSON or TAP too. Exit status: 0 every step passed, 1 a step failed
// or is missing, 2 the input is not a console run or the command could not
// do its work (a usage error, an input it cannot read, a report file it
// cannot write).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "console_run.h"
#include "corvsec_version.h"
#include "formats.h"

namespace {

using namespace corvchk::report;

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNotARun = 2;

constexpr const char *kUsage =
    "Usage: corvchk-report [OPTIONS] [FILE]\n"
    "Reads the output of one corvchk run from FILE, or from standard input when\n"
    "FILE is missing or '-', and prints a summary: \"N of N steps passed\", or where\n"
    "the run stopped and which steps failed.\n\n"
    "Options:\n"
    "  --junit FILE          also write the steps as a JUnit XML file ('-': standard output)\n"
    "  --json FILE           also write the steps as a JSON file ('-': standard output)\n"
    "  --tap                 print the steps as TAP instead of the summary\n"
    "  --profile short|long  the key profile the device must have\n"
    "  --log FILE            the library's log of the run (CORVSEC_LOG): names the call\n"
    "                        that stopped it where the console prints no code\n"
    "  -h, --help            this help\n"
    "  --version             the version\n\n"
    "Exit status: 0 every step of the profile passed, 1 a step failed or is\n"
    "missing, 2 the input is not a console run, or a usage error, an input that\n"
    "cannot be read or a report file that cannot be written.\n";

struct Options {
    std::optional<std::string> junit, json, input, log;
    bool tap = false;
    Profile profile = Profile::unknown;
};

int usage_error(const std::string &message) {
    std::cerr << "corvchk-report: " << message << "\nTry 'corvchk-report --help'.\n";
    return kExitNotARun;
}

// Reads the whole file; false with a message naming it and the reason.
bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (in) out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::cerr << "corvchk-report: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// Writes `text` to `path` ("-": standard output); false with a message
// naming the file and the reason when it cannot.
bool write_file(const std::string &path, const std::string &text) {
    if (path == "-") {
        std::cout << text;
        return static_cast<bool>(std::cout.flush());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (out) out.close();
    if (!out) {
        std::cerr << "corvchk-report: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    bool options_end = false;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        std::optional<std::string> inline_value;
        if (!options_end && argument.starts_with("--") && argument.find('=') != std::string::npos) {
            inline_value = argument.substr(argument.find('=') + 1);
            argument.resize(argument.find('='));
        }
        const auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (index + 1 < argc) return std::string(argv[++index]);
            return std::nullopt;
        };
        if (options_end || argument == "-" || !argument.starts_with("-")) {
            if (options.input) return usage_error("one input file at most");
            options.input = argument;
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return kExitPassed;
        } else if (argument == "--version") {
            std::cout << "corvchk-report " CORVSEC_VERSION_TEXT "\n";
            return kExitPassed;
        } else if (argument == "--tap" && !inline_value) {
            options.tap = true;
        } else if (argument == "--junit" || argument == "--json" || argument == "--log") {
            const std::optional<std::string> file = value();
            if (!file || file->empty()) return usage_error(argument + " needs a file name");
            (argument == "--junit" ? options.junit : argument == "--json" ? options.json : options.log) = *file;
        } else if (argument == "--profile") {
            const std::optional<std::string> name = value();
            if (name == "short")
                options.profile = Profile::short_keys;
            else if (name == "long")
                options.profile = Profile::long_keys;
            else
                return usage_error("--profile takes 'short' or 'long'");
        } else {
            return usage_error("unknown option " + argument);
        }
    }

    std::string output, log;
    if (!options.input || *options.input == "-") {
        output.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else if (!read_file(*options.input, output)) {
        return kExitNotARun;
    }
    if (options.log && !read_file(*options.log, log)) return kExitNotARun;

    RunReport report = read_run(output, options.profile);
    if (options.log && report.is_run) read_library_log(report, log);
    std::cout << (options.tap ? tap(report) : summary(report));
    bool written = static_cast<bool>(std::cout.flush());
    if (options.junit) written = write_file(*options.junit, junit(report)) && written;
    if (options.json) written = write_file(*options.json, json(report)) && written;
    if (!report.is_run || !written) return kExitNotARun;
    return report.all_passed() ? kExitPassed : kExitFailed;
}
