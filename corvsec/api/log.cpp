#include "api/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/descriptor.h"
#include "core/failure.h"
#include "corvsec.h"

namespace corvsec::api {
namespace {

constexpr std::size_t kMaxLogPath = 4096;

// The log file's path as last read from CORVSEC_LOG, and the writes to it.
std::mutex log_mutex;
char log_path[kMaxLogPath + 1];

const char *location_name(std::int32_t location) {
    switch (location) {
        case CORVSEC_LOCATION_MEMORY: return "memory";
        case CORVSEC_LOCATION_FILE: return "file";
        default: return nullptr;
    }
}

// Appends the whole line with one write so that lines of concurrent
// operations (or processes) never interleave.
void write_line(const char *text, std::size_t size) {
    std::lock_guard<std::mutex> guard(log_mutex);
    if (log_path[0] == '\0') return;
    const Descriptor file(::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file.valid()) return;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(file.get(), text + done, size - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

namespace detail {

LogSetting read_log_setting() noexcept {
    std::lock_guard<std::mutex> guard(log_mutex);
    const char *path = std::getenv("CORVSEC_LOG");
    const std::size_t size = path == nullptr ? 0 : std::strlen(path);
    // A path longer than any the system opens leaves the log off.
    const bool on = size != 0 && size <= kMaxLogPath;
    if (on) std::memcpy(log_path, path, size + 1);
    else log_path[0] = '\0';
    const LogSetting setting = on ? LogSetting::on : LogSetting::off;
    log_setting.store(setting, std::memory_order_release);
    return setting;
}

}  // namespace detail

void reread_log_setting() noexcept { (void)detail::read_log_setting(); }

void LogLine::begin(const char *operation) noexcept {
    std::timespec now{};
    std::tm utc{};
    if (std::timespec_get(&now, TIME_UTC) != 0 && gmtime_r(&now.tv_sec, &utc) != nullptr) {
        used_ = std::strftime(text_, sizeof text_, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    }
    append("pid=%ld %s", static_cast<long>(::getpid()), operation);
}

void LogLine::append(const char *format, ...) noexcept {
    if (used_ >= sizeof text_) return;
    va_list arguments;
    va_start(arguments, format);
    const int wrote = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, arguments);
    va_end(arguments);
    if (wrote < 0) return;
    used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(wrote));
}

void LogLine::append_number(const char *name, long long value) noexcept {
    append(" %s=%lld", name, value);
}

void LogLine::append_input(const char *name, std::int32_t location, std::int32_t length,
                           std::int32_t name_length) noexcept {
    const char *kind = location_name(location);
    if (kind == nullptr)
        append(" %s=kind%d:%d/%d", name, static_cast<int>(location), static_cast<int>(length),
               static_cast<int>(name_length));
    else if (location == CORVSEC_LOCATION_MEMORY)
        append(" %s=%s:%d", name, kind, static_cast<int>(length));
    else
        append(" %s=%s:%d/%d", name, kind, static_cast<int>(length), static_cast<int>(name_length));
}

void LogLine::append_output(const char *name, std::int32_t location, std::int32_t name_length) noexcept {
    const char *kind = location_name(location);
    if (kind == nullptr)
        append(" %s=kind%d/%d", name, static_cast<int>(location), static_cast<int>(name_length));
    else if (location == CORVSEC_LOCATION_MEMORY)
        append(" %s=%s", name, kind);
    else
        append(" %s=%s/%d", name, kind, static_cast<int>(name_length));
}

void LogLine::write(Code code) noexcept {
    const std::string_view code_text = code_name(code);
    append(" -> %.*s", static_cast<int>(code_text.size()), code_text.data());
    // The check that raised the failure, when one recorded itself.
    if (const Failure &failure = recorded_failure(); code != Code::ok && failure.code != Code::ok) {
        if (failure.detail_name != nullptr)
            append(" (%s: %s; %s:%d)", failure.reason, failure.detail_name(failure.detail), failure.file,
                   failure.line);
        else
            append(" (%s; %s:%d)", failure.reason, failure.file, failure.line);
    }
    // Room for the line end is always kept: append() stops one byte short.
    text_[used_] = '\n';
    write_line(text_, used_ + 1);
}

}  // namespace corvsec::api
