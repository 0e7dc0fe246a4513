#include "core/descriptor.h"

#include <unistd.h>

namespace corvsec {

void Descriptor::reset(int fd) noexcept {
    // close() is never retried: on Linux the descriptor is gone even when it
    // answers EINTR, and a retry could close one another thread just opened.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
}

}  // namespace corvsec
