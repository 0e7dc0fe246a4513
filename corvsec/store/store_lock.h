// Inter-process locking of a key store: flock on the store folder's lock
// file, shared for reads, exclusive for writes and for presenting a code.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/code.h"

namespace corvsec::store {

enum class LockMode { shared, exclusive };

inline constexpr std::chrono::milliseconds kLockTimeout{5000};

class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(StoreLock &&other) noexcept;
    StoreLock &operator=(StoreLock &&other) noexcept;
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    // Creates the lock file when missing. store_missing when the folder does
    // not exist, store_busy when the lock is not had within `timeout`.
    static Code acquire(const std::filesystem::path &dir, LockMode mode, StoreLock &out,
                        std::chrono::milliseconds timeout = kLockTimeout);
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

}  // namespace corvsec::store
