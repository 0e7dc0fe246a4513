// Where and why a failure was raised. The completion code says what kind of
// failure an operation met; the failure record says which check gave it: a
// fixed reason text and the source place of the check, kept per thread in
// the manner of an error queue. The first failure raised since the record
// was cleared is kept (the innermost check; callers that pass a code on do
// not overwrite it), so that the log line and the tool's message name the
// check that fired. Reasons are string literals: never a secret, a path or
// a data byte. A layer that calls out to another component may add the
// value that component answered (`detail`, with the function that names it),
// so that the log line tells, say, which CKR_* value a token returned.
#pragma once

#include <string>

#include "core/code.h"

namespace corvsec {

struct Failure {
    Code code = Code::ok;
    const char *reason = nullptr;  // e.g. "tries.dat is bound to another store"
    const char *file = nullptr;    // e.g. "store/try_counter.cpp"
    int line = 0;
    // The other component's own answer, named by detail_name() (a literal,
    // or text that stays valid on this thread until the next call); none
    // when detail_name is null.
    unsigned long detail = 0;
    const char *(*detail_name)(unsigned long) = nullptr;
};

namespace detail {

// The source path from the library's own folders on ("store/x.cpp"), so
// that the record does not carry the build machine's paths.
consteval const char *source_place(const char *path) {
    const char *place = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (p[0] == '/' && p[1] == 'c' && p[2] == 'o' && p[3] == 'r' && p[4] == 'v' && p[5] == 's' &&
            p[6] == 'e' && p[7] == 'c' && p[8] == '/')
            place = p + 9;
    return place;
}

inline thread_local Failure thread_failure;

}  // namespace detail

// Records `code` with its reason unless a failure is already recorded, and
// returns `code`, so that `return CORVSEC_FAIL(Code::store_corrupt, "...")`
// both raises and answers. An ok code records nothing.
inline Code raise_failure(Code code, const char *reason, const char *file, int line) noexcept {
    Failure &failure = detail::thread_failure;
    if (code != Code::ok && failure.code == Code::ok) failure = Failure{code, reason, file, line};
    return code;
}

// raise_failure() with the other component's answer `detail`.
inline Code raise_failure_detail(Code code, const char *reason, unsigned long detail,
                                 const char *(*detail_name)(unsigned long), const char *file,
                                 int line) noexcept {
    Failure &failure = detail::thread_failure;
    if (code != Code::ok && failure.code == Code::ok)
        failure = Failure{code, reason, file, line, detail, detail_name};
    return code;
}

// The failure recorded on this thread since the last clear; code ok when none.
inline const Failure &recorded_failure() noexcept { return detail::thread_failure; }

// Forgets the recorded failure; each entry point starts with a clear record.
inline void clear_failure() noexcept {
    if (detail::thread_failure.code != Code::ok) detail::thread_failure = Failure{};
}

// The recorded reason with the other component's answer ("C_Login refused
// the user PIN: CKR_PIN_INCORRECT"); empty when nothing is recorded.
inline std::string recorded_failure_text() {
    const Failure &failure = recorded_failure();
    if (failure.code == Code::ok || failure.reason == nullptr) return {};
    std::string text = failure.reason;
    if (failure.detail_name != nullptr) text += std::string(": ") + failure.detail_name(failure.detail);
    return text;
}

}  // namespace corvsec

#define CORVSEC_FAIL(code, reason) \
    ::corvsec::raise_failure((code), (reason), ::corvsec::detail::source_place(__FILE__), __LINE__)
