// The store layer's test seams, all in one place: the clock the
// administrator delay reads. Process-wide: a test sets it and puts it back.
// For the store layer and its tests only.
#pragma once

#include <cstdint>

namespace corvsec::store::detail {

// Replaces the clock (null: the system's).
void use_admin_clock_for_testing(std::uint64_t (*now)());

// What the layer reads of it: seconds since 1970.
std::uint64_t admin_clock_now();

}  // namespace corvsec::store::detail
