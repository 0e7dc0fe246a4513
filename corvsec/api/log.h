// The operation log: when CORVSEC_LOG names a file, every entry point appends
// one line to it, with the operation's name, the lengths, numbers and location
// kinds it was given, and the name of its completion code. Only numbers go in:
// never an access code, key byte, path text or data byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/code.h"

namespace corvsec::api {

// One log line, built in fixed storage so that building it cannot fail.
class LogLine {
public:
    explicit LogLine(const char *operation) noexcept;
    LogLine(const LogLine &) = delete;
    LogLine &operator=(const LogLine &) = delete;

    // Appends " name=value".
    void number(const char *name, long long value) noexcept;
    // Input descriptor: " name=memory:length", " name=file:length/name_length"
    // or " name=kindN:length/name_length" for an unknown kind N.
    void input(const char *name, std::int32_t location, std::int32_t length,
               std::int32_t name_length) noexcept;
    // Output descriptor: " name=memory", " name=file/name_length" or
    // " name=kindN/name_length".
    void output(const char *name, std::int32_t location, std::int32_t name_length) noexcept;
    // Appends " -> CODE_NAME" and writes the line when the log is enabled.
    // Failures to write are ignored: logging never changes an outcome.
    void finish(Code code) noexcept;

private:
    void append(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

    std::array<char, 512> text_{};
    std::size_t used_ = 0;
};

}  // namespace corvsec::api
