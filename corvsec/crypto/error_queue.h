// Keeps the thread's OpenSSL error queue as the caller found it: errors
// OpenSSL raises while the guard lives are dropped when it goes (they have
// been mapped to a Code). The C boundary holds one for every call, so that a
// host program's own queue never sees the library's errors; nothing inside
// needs a guard of its own.
#pragma once

namespace corvsec::crypto {

class ErrorQueueGuard {
public:
    ErrorQueueGuard();
    ~ErrorQueueGuard();
    ErrorQueueGuard(const ErrorQueueGuard &) = delete;
    ErrorQueueGuard &operator=(const ErrorQueueGuard &) = delete;
};

}  // namespace corvsec::crypto
