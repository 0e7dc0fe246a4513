// The PKCS#11 sessions a token device's operations run on: opened on demand,
// at most kMaxSessions, each used by one operation at a time and kept for the
// next. The token's login belongs to the application, not to a session, so
// every session of the pool may use the private keys once the user is logged
// in. Taking and giving back a session exchanges one flag, no lock:
// operations on different threads wait for each other only when every
// session is busy.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "core/code.h"
#include "token/pkcs11_module.h"

namespace corvsec::token {

class SessionPool {
public:
    static constexpr std::size_t kMaxSessions = 16;

    SessionPool(const Module &module, CK_SLOT_ID slot) : module_(module), slot_(slot) {}
    SessionPool(const SessionPool &) = delete;
    SessionPool &operator=(const SessionPool &) = delete;

    // A session held for one operation, given back when this goes.
    class Lease {
    public:
        Lease() = default;
        ~Lease() { release(); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Session &session() const { return *session_; }

    private:
        friend class SessionPool;
        void release();
        std::atomic<bool> *taken_ = nullptr;
        Session *session_ = nullptr;
    };

    // An idle session, or a new one while there are fewer than kMaxSessions;
    // waits while all of them are busy. The codes of opening a session.
    Code take(Lease &out);

private:
    struct Slot {
        std::atomic<bool> taken{false};
        std::unique_ptr<Session> session;  // touched only by the slot's taker
    };

    const Module &module_;
    CK_SLOT_ID slot_;
    std::array<Slot, kMaxSessions> slots_;
};

}  // namespace corvsec::token
