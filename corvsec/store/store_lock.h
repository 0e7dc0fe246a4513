// Inter-process locking of a key store: flock on the store folder's lock
// file, shared for reads, exclusive for writes and for presenting a code.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/code.h"
#include "core/descriptor.h"

namespace corvsec::store {

enum class LockMode { shared, exclusive };

inline constexpr std::chrono::milliseconds kLockTimeout{5000};

class StoreLock {
public:
    // Creates the lock file when missing. store_missing when the folder does
    // not exist, store_busy when the lock is not had within `timeout`.
    static Code acquire(const std::filesystem::path &dir, LockMode mode, StoreLock &out,
                        std::chrono::milliseconds timeout = kLockTimeout);
    bool held() const { return file_.valid(); }
    // Closing the only descriptor of the lock file drops the flock.
    void release() { file_.reset(); }

private:
    Descriptor file_;
};

}  // namespace corvsec::store
