// Reading a whole store and checking it: what every operation on an existing
// store starts with, so that damage reads as store_corrupt or store_missing
// before any code is tried against it.
#pragma once

#include <filesystem>
#include <memory>

#include "crypto/rsa.h"
#include "store/store_layout.h"

namespace corvsec::store {

// The three files of a store as one read found them, checked: the public
// part with its authority key, the private part (whole, this store's) and,
// unless skipped, the try counter (whole, this store's). An operation reads
// its snapshot once, under the lock, and works from it.
struct StoreSnapshot {
    Bytes public_file;  // as read: a later read of the same bytes needs no new check
    PublicPart part;
    // Held by the store's checks from one check to the next (a key of the
    // store's own, not one of the fields callers bring).
    std::shared_ptr<const crypto::RsaKey> authority;
    PrivatePart private_part;
    TryState tries;  // as read, unless skipped
};

enum class TryCounterCheck { required, skipped };

// Checks the public part (layout, authority key, every accreditation, the
// authority's seal over the administrator wrap in a version-2 store), the
// private part's layout and ownership and, unless skipped, the try counter
// (whole, and this store's). A public file byte for byte the one `checked`
// was made from is not checked again: its checks can only come out the same.
Code load_checked_store(const std::filesystem::path &dir, StoreSnapshot &out,
                        TryCounterCheck tries = TryCounterCheck::required, const StoreSnapshot *checked = nullptr);

}  // namespace corvsec::store
