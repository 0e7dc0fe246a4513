// The C boundary: every entry point runs its body through run_entry(), which
// turns the body's outcome into the status byte, clears the output length
// cells on failure, writes the log line, and keeps every exception and every
// OpenSSL error on this side of the boundary.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "api/log.h"
#include "corvsec.h"
#include "core/code.h"
#include "core/failure.h"
#include "crypto/error_queue.h"

namespace corvsec::api {

// The C header's status numbers are the core's codes.
static_assert(CORVSEC_OK == static_cast<int>(Code::ok));
static_assert(CORVSEC_BAD_ARGUMENT == static_cast<int>(Code::bad_argument));
static_assert(CORVSEC_UNKNOWN_DEVICE == static_cast<int>(Code::unknown_device));
static_assert(CORVSEC_DEVICE_NOT_OPEN == static_cast<int>(Code::device_not_open));
static_assert(CORVSEC_STORE_MISSING == static_cast<int>(Code::store_missing));
static_assert(CORVSEC_STORE_CORRUPT == static_cast<int>(Code::store_corrupt));
static_assert(CORVSEC_WRONG_CODE == static_cast<int>(Code::wrong_code));
static_assert(CORVSEC_BLOCKED == static_cast<int>(Code::blocked));
static_assert(CORVSEC_CODE_NOT_PRESENTED == static_cast<int>(Code::code_not_presented));
static_assert(CORVSEC_NO_SUCH_KEY == static_cast<int>(Code::no_such_key));
static_assert(CORVSEC_INVALID_ACCREDITATION == static_cast<int>(Code::invalid_accreditation));
static_assert(CORVSEC_VERIFICATION_FAILED == static_cast<int>(Code::verification_failed));
static_assert(CORVSEC_BAD_FORMAT == static_cast<int>(Code::bad_format));
static_assert(CORVSEC_FILE_ERROR == static_cast<int>(Code::file_error));
static_assert(CORVSEC_RANDOM_FAILURE == static_cast<int>(Code::random_failure));
static_assert(CORVSEC_INTERNAL_ERROR == static_cast<int>(Code::internal_error));
static_assert(CORVSEC_STORE_BUSY == static_cast<int>(Code::store_busy));
static_assert(CORVSEC_DEVICES_FILE_INVALID == static_cast<int>(Code::devices_file_invalid));
static_assert(CORVSEC_MODULE_NOT_LOADED == static_cast<int>(Code::module_not_loaded));
static_assert(CORVSEC_MODULE_INCOMPLETE == static_cast<int>(Code::module_incomplete));
static_assert(CORVSEC_TOKEN_ABSENT == static_cast<int>(Code::token_absent));
static_assert(CORVSEC_TOKEN_REMOVED == static_cast<int>(Code::token_removed));
static_assert(CORVSEC_MECHANISM_MISSING == static_cast<int>(Code::mechanism_missing));
static_assert(CORVSEC_CODE_REFUSED == static_cast<int>(Code::code_refused));
static_assert(CORVSEC_CODE_EXPIRED == static_cast<int>(Code::code_expired));
static_assert(CORVSEC_NOT_PROVISIONED == static_cast<int>(Code::not_provisioned));
static_assert(CORVSEC_TOKEN_FAILURE == static_cast<int>(Code::token_failure));
static_assert(CORVSEC_PROTECTED_FILE == static_cast<int>(Code::protected_file));
static_assert(CORVSEC_LINK_REFUSED == static_cast<int>(Code::link_refused));
static_assert(CORVSEC_FOLDER_NOT_PRIVATE == static_cast<int>(Code::folder_not_private));
static_assert(CORVSEC_ADMIN_CODE_DELAYED == static_cast<int>(Code::admin_code_delayed));

// What a body may leave on the thread's OpenSSL error queue: `raises` for
// any body that calls OpenSSL beyond its SHA-1 and DES block functions, which
// never raise an error; only the hashes are `none`, and save the guard.
enum class OpenSslErrors { raises, none };

// Runs `body(log)`, a callable returning a Code, for the operation `name`.
// `cells` are the operation's output length cells (null ones are skipped):
// all of them are set to 0 unless the body succeeds. Without a status byte
// the body does not run at all.
template <OpenSslErrors kErrors = OpenSslErrors::raises, class Body>
void run_entry(std::uint8_t *status, const char *name, std::initializer_list<std::int32_t *> cells,
               Body &&body) noexcept {
    LogLine log(name);
    clear_failure();
    Code code = Code::bad_argument;
    if (status != nullptr) {
        try {
            if constexpr (kErrors == OpenSslErrors::raises) {
                const crypto::ErrorQueueGuard errors;  // the host's queue stays as it was
                code = body(log);
            } else {
                code = body(log);
            }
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
