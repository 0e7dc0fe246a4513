// The access code's try counter: a small file of its own, so that spending a
// try is one small durable write.
#pragma once

#include <filesystem>

#include "store/store_layout.h"
#include "store/store_lock.h"

namespace corvsec::store {

// Presents the access code against the store's access wrap, from the counter
// `state` read under the same exclusive lock: refuses with blocked when no
// try is left, writes the spent try to disk before deriving anything, and
// writes kMaxTries back once the code has opened the wrap. `tries_left` gets
// the tries left on disk afterwards, whatever the outcome. wrong_code,
// blocked, store_corrupt, file_error (a try that cannot be recorded is never
// spent).
Code unwrap_counting_try(const std::filesystem::path &dir, const StoreLock &exclusive, const PublicPart &part,
                         const TryState &state, ByteView code, SecretBytes &data_key, int &tries_left);

// Seconds left, at `now`, before the administrator code may be tried again
// (0: now). A last failure recorded after `now` holds nothing.
std::uint64_t admin_code_wait(const TryState &state, std::uint64_t now);

}  // namespace corvsec::store
