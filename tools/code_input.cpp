// Code input. Bytes are read one at a time straight from the descriptor, so
// that no stdio buffer keeps a copy of a code; the terminal's echo is turned
// off while a code is typed and restored even when a signal ends the tool.
#include "code_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "store/store_secrets.h"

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

// One line from standard input, without its end of line ("\n" or "\r\n").
LineResult read_line(SecretBytes &line) {
    line.clear();
    line.reserve(store::kMaxCodeSize + 2);
    bool too_long = false;
    bool got_any = false;
    while (true) {
        unsigned char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineResult::failed;
        if (n == 0) {
            if (!got_any) return LineResult::end_of_input;
            break;
        }
        got_any = true;
        if (c == '\n') break;
        if (line.size() > store::kMaxCodeSize) too_long = true;  // keep reading to the end of the line
        else line.push_back(c);
        wipe(&c, 1);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > store::kMaxCodeSize) {
        wipe(line.data(), line.size());
        line.clear();
        return LineResult::too_long;
    }
    return LineResult::line;
}

std::string read_one(std::string_view prompt, bool terminal, SecretBytes &code) {
    std::optional<EchoOff> echo_off;
    if (terminal) {
        echo_off.emplace();  // before the prompt: nothing typed after it is echoed
        write_prompt(prompt);
    }
    LineResult result = read_line(code);
    echo_off.reset();
    switch (result) {
    case LineResult::end_of_input: return "no code given for: " + std::string(prompt);
    case LineResult::too_long:
        return "the code is longer than " + std::to_string(store::kMaxCodeSize) + " bytes";
    case LineResult::failed: return "cannot read the code: " + std::string(std::strerror(errno));
    case LineResult::line: break;
    }
    if (code.empty()) return "the code is empty";
    return {};
}

}  // namespace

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

}  // namespace corvsec::tool
