// The C boundary: every entry point runs its body through run_entry(), which
// turns the body's outcome into the status byte, clears the output length
// cells on failure, writes the log line, and keeps every exception on this
// side of the boundary.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "api/log.h"
#include "core/code.h"

// Returns from the enclosing function with the code of `expression` when it
// is not ok.
#define CORVSEC_TRY(expression)                                              \
    do {                                                                     \
        if (const ::corvsec::Code try_code_ = (expression);                  \
            try_code_ != ::corvsec::Code::ok)                                \
            return try_code_;                                                \
    } while (false)

namespace corvsec::api {

// Runs `body(log)`, a callable returning a Code, for the operation `name`.
// `cells` are the operation's output length cells (null ones are skipped):
// all of them are set to 0 unless the body succeeds. Without a status byte
// the body does not run at all.
template <class Body>
void run_entry(std::uint8_t *status, const char *name, std::initializer_list<std::int32_t *> cells,
               Body &&body) noexcept {
    LogLine log(name);
    Code code = Code::bad_argument;
    if (status != nullptr) {
        try {
            code = body(log);
        } catch (...) {
            code = Code::internal_error;
        }
    }
    if (code != Code::ok)
        for (std::int32_t *cell : cells)
            if (cell != nullptr) *cell = 0;
    if (status != nullptr) *status = static_cast<std::uint8_t>(code);
    log.finish(code);
}

}  // namespace corvsec::api
