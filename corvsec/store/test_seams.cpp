/*
 * Gives seconds since 1970 from a function that can be swapped at run time, or from the system
 * clock when none is set.
 */
#include "store/test_seams.h"

#include <atomic>
#include <ctime>

namespace corvsec::store::detail {
namespace {

std::atomic<std::uint64_t (*)()> admin_clock{nullptr};

}  // namespace

void use_admin_clock_for_testing(std::uint64_t (*now)()) { admin_clock.store(now); }

std::uint64_t admin_clock_now() {
    if (auto *now = admin_clock.load()) return now();
    const std::time_t seconds = std::time(nullptr);
    // std::time() returns -1 on failure; the test turns that into 0 instead of a huge unsigned
    // value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace corvsec::store::detail
