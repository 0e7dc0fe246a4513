// The core layer's test seams, all in one place. Process-wide: a test sets
// one and puts it back. For the core layer and its tests only.
#pragma once

#include <cstddef>

namespace corvsec::detail {

// An observer told of each block of secret storage as it is released, once
// wiped and before it is freed, so that a test can look at every byte of it.
using SecretReleaseObserver = void (*)(const void *data, std::size_t size);
void observe_secret_release_for_testing(SecretReleaseObserver observer);

// What the layer reads of it.
void observe_secret_release(const void *data, std::size_t size) noexcept;

}  // namespace corvsec::detail
