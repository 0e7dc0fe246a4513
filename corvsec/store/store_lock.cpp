// flock-based store locking, polled so that a stuck holder gives store_busy
// instead of hanging the caller.
#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "store/store_layout.h"

namespace corvsec::store {
namespace {

Code open_lock_file(const std::filesystem::path &dir, Descriptor &fd) {
    std::filesystem::path path = dir / kLockFileName;
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    // A read-only store can still be read under a lock file that exists.
    if (!fd.valid() && (errno == EACCES || errno == EROFS))
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.valid()) return Code::ok;
    return (errno == ENOENT || errno == ENOTDIR) ? Code::store_missing : Code::file_error;
}

}  // namespace

Code StoreLock::acquire(const std::filesystem::path &dir, LockMode mode, StoreLock &out,
                        std::chrono::milliseconds timeout) {
    StoreLock lock;
    CORVSEC_TRY(open_lock_file(dir, lock.file_));
    const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause{1};
    while (::flock(lock.file_.get(), operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Code::file_error;
        if (std::chrono::steady_clock::now() >= deadline) return Code::store_busy;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
    out = std::move(lock);
    return Code::ok;
}

}  // namespace corvsec::store
