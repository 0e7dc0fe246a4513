/*
 * Passes secret releases to one replaceable observer, shared by all threads through an atomic
 * pointer.
 */
#include "core/test_seams.h"

#include <atomic>

namespace corvsec::detail {
namespace {

std::atomic<SecretReleaseObserver> release_observer{nullptr};

}  // namespace

void observe_secret_release_for_testing(SecretReleaseObserver observer) { release_observer.store(observer); }

void observe_secret_release(const void *data, std::size_t size) noexcept {
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    if (auto *observer = release_observer.load(std::memory_order_relaxed)) observer(data, size);
}

}  // namespace corvsec::detail
