#include "api/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "corvsec.h"

namespace corvsec::api {
namespace {

std::mutex log_mutex;

const char *location_name(std::int32_t location) {
    switch (location) {
        case CORVSEC_LOCATION_MEMORY: return "memory";
        case CORVSEC_LOCATION_FILE: return "file";
        default: return nullptr;
    }
}

// Appends the whole line with one write so that lines of concurrent
// operations (or processes) never interleave.
void write_line(const char *path, const char *text, std::size_t size) {
    std::lock_guard<std::mutex> guard(log_mutex);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, text + done, size - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

}  // namespace

LogLine::LogLine(const char *operation) noexcept {
    std::timespec now{};
    std::tm utc{};
    if (std::timespec_get(&now, TIME_UTC) != 0 && gmtime_r(&now.tv_sec, &utc) != nullptr) {
        used_ = std::strftime(text_.data(), text_.size(), "%Y-%m-%dT%H:%M:%SZ ", &utc);
    }
    append("pid=%ld %s", static_cast<long>(::getpid()), operation);
}

void LogLine::append(const char *format, ...) noexcept {
    if (used_ >= text_.size()) return;
    va_list arguments;
    va_start(arguments, format);
    const int wrote = std::vsnprintf(text_.data() + used_, text_.size() - used_, format, arguments);
    va_end(arguments);
    if (wrote < 0) return;
    used_ = std::min(text_.size() - 1, used_ + static_cast<std::size_t>(wrote));
}

void LogLine::number(const char *name, long long value) noexcept {
    append(" %s=%lld", name, value);
}

void LogLine::input(const char *name, std::int32_t location, std::int32_t length,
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

void LogLine::output(const char *name, std::int32_t location, std::int32_t name_length) noexcept {
    const char *kind = location_name(location);
    if (kind == nullptr)
        append(" %s=kind%d/%d", name, static_cast<int>(location), static_cast<int>(name_length));
    else if (location == CORVSEC_LOCATION_MEMORY)
        append(" %s=%s", name, kind);
    else
        append(" %s=%s/%d", name, kind, static_cast<int>(name_length));
}

void LogLine::finish(Code code) noexcept {
    const char *path = std::getenv("CORVSEC_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string_view code_text = code_name(code);
    append(" -> %.*s", static_cast<int>(code_text.size()), code_text.data());
    // Room for the line end is always kept: append() stops one byte short.
    text_[used_] = '\n';
    write_line(path, text_.data(), used_ + 1);
}

}  // namespace corvsec::api
