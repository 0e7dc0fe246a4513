// The device session's reader/writer lock: operations on the open device pass
// shared, opening, closing, presenting and forgetting the code pass alone.
// A writer waiting holds new readers back (glibc's writer-preferring kind),
// so that a D_RET is not starved by threads that never stop signing. It is
// POSIX's rwlock, which the thread sanitizer understands.
#pragma once

#include <pthread.h>

namespace corvsec::api {

class SessionGate {
public:
    SessionGate() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~SessionGate() { pthread_rwlock_destroy(&lock_); }
    SessionGate(const SessionGate &) = delete;
    SessionGate &operator=(const SessionGate &) = delete;

    // Held for the length of one operation on the device.
    class Shared {
    public:
        explicit Shared(SessionGate &gate) : gate_(gate) { pthread_rwlock_rdlock(&gate_.lock_); }
        ~Shared() { pthread_rwlock_unlock(&gate_.lock_); }
        Shared(const Shared &) = delete;
        Shared &operator=(const Shared &) = delete;

    private:
        SessionGate &gate_;
    };

    // Held while the device or its access state changes: no operation is
    // in flight meanwhile.
    class Exclusive {
    public:
        explicit Exclusive(SessionGate &gate) : gate_(gate) { pthread_rwlock_wrlock(&gate_.lock_); }
        ~Exclusive() { pthread_rwlock_unlock(&gate_.lock_); }
        Exclusive(const Exclusive &) = delete;
        Exclusive &operator=(const Exclusive &) = delete;

    private:
        SessionGate &gate_;
    };

private:
    pthread_rwlock_t lock_;
};

}  // namespace corvsec::api
