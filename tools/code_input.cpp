// Code input. Bytes are read one at a time straight from the descriptor, so
// that no stdio buffer keeps a copy of a code; the terminal's echo is turned
// off while a code is typed and restored even when a signal ends the tool.
#include "code_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "device/device.h"
#include "tool_support.h"

namespace corvsec::tool {
namespace {

volatile sig_atomic_t echo_is_off = 0;
struct termios saved_terminal;

void restore_echo() {
    if (echo_is_off) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        echo_is_off = 0;
    }
}

void restore_echo_and_die(int signal_number) {
    restore_echo();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Turns echo off for its lifetime.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, restore_echo_and_die);
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        // Input typed ahead of the prompt was echoed: it is discarded.
        echo_is_off = 1;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echo_is_off = 0;
    }
    ~EchoOff() {
        restore_echo();
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
};

void write_prompt(std::string_view prompt) {
    std::string text(prompt);
    text += ": ";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

enum class LineResult { line, end_of_input, too_long, failed };

// One line from descriptor `fd`, without its end of line ("\n" or "\r\n").
LineResult read_line(int fd, SecretBytes &line) {
    line.clear();
    line.reserve(device::kMaxCodeSize + 2);
    bool too_long = false;
    bool got_any = false;
    while (true) {
        unsigned char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineResult::failed;
        if (n == 0) {
            if (!got_any) return LineResult::end_of_input;
            break;
        }
        got_any = true;
        if (c == '\n') break;
        if (line.size() > device::kMaxCodeSize) too_long = true;  // keep reading to the end of the line
        else line.push_back(c);
        wipe(&c, 1);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > device::kMaxCodeSize) {
        wipe(line.data(), line.size());
        line.clear();
        return LineResult::too_long;
    }
    return LineResult::line;
}

std::string line_error(LineResult result, std::string_view prompt) {
    switch (result) {
    case LineResult::end_of_input: return "no code given for: " + std::string(prompt);
    case LineResult::too_long:
        return "the code is longer than " + std::to_string(device::kMaxCodeSize) + " bytes";
    case LineResult::failed: return "cannot read the code: " + std::string(std::strerror(errno));
    case LineResult::line: break;
    }
    return {};
}

// What makes a code read in unusable, or empty: an empty code, and one with
// a NUL byte, which the console, taking the code as a C string, could never
// present.
std::string code_problem(const SecretBytes &code) {
    if (code.empty()) return "the code is empty";
    if (std::find(code.begin(), code.end(), std::uint8_t{0}) != code.end())
        return "the code contains a NUL byte, which corvchk could never present";
    return {};
}

std::string read_one(std::string_view prompt, bool terminal, SecretBytes &code) {
    std::optional<EchoOff> echo_off;
    if (terminal) {
        echo_off.emplace();  // before the prompt: nothing typed after it is echoed
        write_prompt(prompt);
    }
    LineResult result = read_line(STDIN_FILENO, code);
    echo_off.reset();
    // End of input typed at the prompt leaves the cursor after it: the
    // message starts on a line of its own.
    if (terminal && result == LineResult::end_of_input) (void)!::write(STDERR_FILENO, "\n", 1);
    if (std::string error = line_error(result, prompt); !error.empty()) return error;
    return code_problem(code);
}

// The text after "kind:" when `text` starts with it.
std::optional<std::string> after_prefix(const std::string &text, std::string_view kind) {
    if (text.size() <= kind.size() + 1 || text.compare(0, kind.size(), kind) != 0 || text[kind.size()] != ':')
        return std::nullopt;
    return text.substr(kind.size() + 1);
}

std::string read_code(std::string_view prompt, CodeUse use, SecretBytes &code) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if (std::string error = read_one(prompt, terminal, code); !error.empty()) return error;
    if (!terminal || use == CodeUse::existing) return {};
    SecretBytes again;
    std::string repeat_prompt = std::string(prompt) + " (again)";
    if (std::string error = read_one(repeat_prompt, terminal, again); !error.empty()) return error;
    if (!equal_constant_time(code, again)) {
        wipe(code.data(), code.size());
        code.clear();
        return "the two entries differ";
    }
    return {};
}

}  // namespace

CodeSources::~CodeSources() = default;

std::string code_source_syntax_error(const std::string &text) {
    if (text == "stdin" || after_prefix(text, "file") || after_prefix(text, "env")) return {};
    if (auto number = after_prefix(text, "fd")) {
        char *end = nullptr;
        errno = 0;
        const long fd = std::strtol(number->c_str(), &end, 10);
        if (number->empty() || errno != 0 || *end != '\0' || fd < 0 || fd > 1 << 20)
            return "code source '" + text + "': N of fd:N is a descriptor's number";
        return {};
    }
    if (after_prefix(text, "pass"))
        return "code source 'pass:' (its text is not repeated): a code is never given on the command line: "
               "use env:VAR, file:PATH, fd:N or stdin";
    return "code source '" + text + "' is none of stdin, fd:N, file:PATH, env:VAR";
}

std::string CodeSources::add(const std::string &text) {
    if (std::string error = code_source_syntax_error(text); !error.empty()) return error;
    Source source;
    source.name = text;
    if (text == "stdin") {
        source.fd = STDIN_FILENO;
    } else if (auto number = after_prefix(text, "fd")) {
        const int fd = static_cast<int>(std::strtol(number->c_str(), nullptr, 10));
        if (::fcntl(fd, F_GETFD) < 0) return "code source '" + text + "': no such open descriptor";
        source.fd = fd;
    } else if (auto path = after_prefix(text, "file")) {
        source.opened.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        if (!source.opened.valid())
            return "code source '" + text + "': cannot open " + *path + ": " + std::strerror(errno);
        struct stat file_status {};
        if (::fstat(source.opened.get(), &file_status) == 0 && S_ISDIR(file_status.st_mode))
            return "code source '" + text + "': " + *path + " is a folder, not a file";
        source.fd = source.opened.get();
    } else if (auto variable = after_prefix(text, "env")) {
        source.kind = Source::Kind::environment;
        source.name = *variable;
    }
    sources_.push_back(std::move(source));
    return {};
}

std::string CodeSources::read(std::string_view prompt, CodeUse use, SecretBytes &code) {
    // A named source is read as it stands: no prompt, a new code not asked twice.
    if (sources_.empty()) return read_code(prompt, use, code);
    code.clear();
    std::size_t at = sources_.size() - 1;
    if (next_ < sources_.size()) at = next_++;
    else if (sources_[at].kind != Source::Kind::line)  // past the sources given, only a line source goes on
        return "no code source left for: " + std::string(prompt);
    const Source &source = sources_[at];
    if (source.kind == Source::Kind::environment) {
        const char *value = std::getenv(source.name.c_str());
        if (value == nullptr) return "code source 'env:" + source.name + "': the variable is not set";
        const std::size_t size = std::strlen(value);
        if (size > device::kMaxCodeSize)
            return "the code is longer than " + std::to_string(device::kMaxCodeSize) + " bytes";
        code.assign(value, value + size);
    } else {
        if (std::string error = line_error(read_line(source.fd, code), prompt); !error.empty())
            return "code source '" + source.name + "': " + error;
    }
    return code_problem(code);
}

bool code_sources_from(const std::vector<std::string> &texts, CodeSources &out) {
    for (const std::string &text : texts)
        if (std::string error = out.add(text); !error.empty()) {
            report(error);
            return false;
        }
    return true;
}

}  // namespace corvsec::tool
