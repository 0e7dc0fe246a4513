// Reading a whole store and checking it: what every operation on an existing
// store starts with, so that damage reads as store_corrupt or store_missing
// before any code is tried against it.
#pragma once

#include <filesystem>
#include <memory>

#include "crypto/rsa.h"
#include "store/store_layout.h"

namespace corvsec::store {

// The public part with its authority key; the private part and the try
// counter were found present and whole.
struct CheckedStore {
    PublicPart part;
    // Held by the store's checks from one check to the next (a key of the
    // store's own, not one of the fields callers bring).
    std::shared_ptr<const crypto::RsaKey> authority;
};

enum class TryCounterCheck { required, skipped };

// Checks the public part (layout, authority key, every accreditation, the
// authority's seal over the administrator wrap in a version-2 store), the
// private part's layout and ownership and, unless skipped, the try counter
// (whole, and this store's).
Code load_checked_store(const std::filesystem::path &dir, CheckedStore &out,
                        TryCounterCheck tries = TryCounterCheck::required);

}  // namespace corvsec::store
