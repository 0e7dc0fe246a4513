// The operation log: when CORVSEC_LOG names a file, every entry point appends
// one line to it, with the operation's name, the lengths, numbers and location
// kinds it was given, and the name of its completion code. Only numbers go in:
// never an access code, key byte, path text or data byte.
//
// CORVSEC_LOG is read at the library's first call and again at every OP_DEV,
// not at every call: with the log off, a call costs one test of a flag and
// builds nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/code.h"

namespace corvsec::api {

// Reads CORVSEC_LOG again; OP_DEV calls it before it logs.
void reread_log_setting() noexcept;

namespace detail {
enum class LogSetting : int { unread, off, on };
inline std::atomic<LogSetting> log_setting{LogSetting::unread};
LogSetting read_log_setting() noexcept;
}  // namespace detail

// One log line, built in fixed storage so that building it cannot fail, and
// only when the log is on.
class LogLine {
public:
    explicit LogLine(const char *operation) noexcept : enabled_(log_enabled()) {
        if (enabled_) begin(operation);
    }
    LogLine(const LogLine &) = delete;
    LogLine &operator=(const LogLine &) = delete;

    // Appends " name=value".
    void number(const char *name, long long value) noexcept {
        if (enabled_) append_number(name, value);
    }
    // Input descriptor: " name=memory:length", " name=file:length/name_length"
    // or " name=kindN:length/name_length" for an unknown kind N.
    void input(const char *name, std::int32_t location, std::int32_t length,
               std::int32_t name_length) noexcept {
        if (enabled_) append_input(name, location, length, name_length);
    }
    // Output descriptor: " name=memory", " name=file/name_length" or
    // " name=kindN/name_length".
    void output(const char *name, std::int32_t location, std::int32_t name_length) noexcept {
        if (enabled_) append_output(name, location, name_length);
    }
    // Appends " -> CODE_NAME", on failure the recorded check that raised it
    // (" (reason; layer/file.cpp:line)"), and writes the line when the log
    // is on.
    // Failures to write are ignored: logging never changes an outcome.
    void finish(Code code) noexcept {
        if (enabled_) write(code);
    }

private:
    static bool log_enabled() noexcept {
        detail::LogSetting setting = detail::log_setting.load(std::memory_order_acquire);
        if (setting == detail::LogSetting::unread) setting = detail::read_log_setting();
        return setting == detail::LogSetting::on;
    }

    void begin(const char *operation) noexcept;
    void append_number(const char *name, long long value) noexcept;
    void append_input(const char *name, std::int32_t location, std::int32_t length,
                      std::int32_t name_length) noexcept;
    void append_output(const char *name, std::int32_t location, std::int32_t name_length) noexcept;
    void write(Code code) noexcept;
    void append(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

    bool enabled_;
    std::size_t used_ = 0;
    char text_[512];  // filled only when enabled_
};

}  // namespace corvsec::api
