#include "wipe.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <corecrt_startup.h>

#include <type_traits>

namespace {

// Compares the characters of an argument, as the C runtime reads them from
// the command line, with the access code.
class Matcher {
public:
    Matcher(const char *code, size_t length) : code_(code), length_(length) {}
    void put(unsigned character, bool wide)
    {
        const auto expected = at_ < length_ ? static_cast<unsigned char>(code_[at_]) : 0u;
        // A wide character is compared only with an ASCII byte: the
        // conversion of anything else depends on the code page.
        same_ = same_ && at_ < length_ && character == expected && (!wide || expected < 0x80);
        ++at_;
    }
    bool same() const { return same_ && at_ == length_; }

private:
    const char *code_;
    size_t length_;
    size_t at_ = 0;
    bool same_ = true;
};

template <class Char>
bool blank(Char c) { return c == ' ' || c == '\t'; }

// The program name: up to the closing quote when it starts with one, else up
// to the first blank; no escapes.
template <class Char>
size_t after_program_name(const Char *line)
{
    size_t i = 0;
    if (line[0] == '"') {
        for (i = 1; line[i] != 0 && line[i] != '"'; ++i) {
        }
        return line[i] == '"' ? i + 1 : i;
    }
    while (line[i] != 0 && !blank(line[i]))
        ++i;
    return i;
}

// Reads the argument that starts at `i` by the C runtime's rules (2n
// backslashes and a quote: n backslashes and a quote mark; 2n+1: n and a
// literal quote; "" inside quotes: a literal quote), handing its characters
// to `matcher` when given; returns the position after it.
template <class Char>
size_t after_argument(const Char *line, size_t i, Matcher *matcher)
{
    const bool wide = sizeof(Char) > 1;
    const auto put = [&](unsigned character, size_t count) {
        for (size_t n = 0; matcher != nullptr && n < count; ++n)
            matcher->put(character, wide);
    };
    bool quoted = false;
    for (;;) {
        size_t backslashes = 0;
        while (line[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (line[i] == '"') {
            put('\\', backslashes / 2);
            if (backslashes % 2 == 1 || (quoted && line[i + 1] == '"')) {
                put('"', 1);
                i += backslashes % 2 == 1 ? 1 : 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        put('\\', backslashes);
        if (line[i] == 0 || (!quoted && blank(line[i])))
            return i;
        put(static_cast<unsigned>(static_cast<std::make_unsigned_t<Char>>(line[i])), 1);
        ++i;
    }
}

template <class Char>
size_t after_blanks(const Char *line, size_t i)
{
    while (blank(line[i]))
        ++i;
    return i;
}

// Zeros a command line from the start of its third argument (the access
// code, the last one) to its end. When that argument does not read back as
// the code (quoting the runtime read otherwise), everything after the
// program name is zeroed instead, so that no part of the code stays.
template <class Char>
void wipe_command_line(Char *line, const char *code, size_t length)
{
    if (line == nullptr)
        return;
    size_t end = 0;
    while (line[end] != 0)
        ++end;
    const size_t program_end = after_program_name(line);
    const size_t code_start = after_blanks(line, after_argument(line, after_blanks(line, program_end), nullptr));
    Matcher matcher(code, length);
    after_argument(line, code_start, &matcher);
    const size_t from = matcher.same() ? code_start : program_end;
    SecureZeroMemory(line + from, (end - from) * sizeof(Char));
}

}  // namespace

void wipe_access_code(char *code, size_t length)
{
    // The C runtime's copies may be the process's own buffers: each buffer
    // is wiped once, while the code is still there to be recognised.
    char *const narrow[] = {GetCommandLineA(), *__p__acmdln()};
    wchar_t *const wide[] = {GetCommandLineW(), *__p__wcmdln()};
    wipe_command_line(narrow[0], code, length);
    if (narrow[1] != narrow[0])
        wipe_command_line(narrow[1], code, length);
    wipe_command_line(wide[0], code, length);
    if (wide[1] != wide[0])
        wipe_command_line(wide[1], code, length);
    SecureZeroMemory(code, length);
}

#else

void wipe_access_code(char *code, size_t length) { explicit_bzero(code, length); }

#endif
