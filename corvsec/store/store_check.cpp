// Whole-store checks shared by the key store and the administrator's
// operations.
#include "store/store_check.h"

#include "device/accreditation.h"
#include "store/store_files.h"

namespace corvsec::store {

Code load_checked_store(const std::filesystem::path &dir, CheckedStore &out, TryCounterCheck tries) {
    CheckedStore store;
    if (Code code = load_public_part(dir, store.part); code != Code::ok) return code;
    if (crypto::RsaKey::from_public_field(store.part.authority_field, store.authority) != Code::ok ||
        store.authority->bits() != device::key_bits(store.part.profile))
        return Code::store_corrupt;
    for (const auto &[number, bytes] : store.part.accreditations)
        if (device::check_accreditation_bytes(*store.authority, store.part.profile, bytes) != Code::ok)
            return Code::store_corrupt;
    PrivatePart private_part;
    if (Code code = load_private_part(dir, store.part, private_part); code != Code::ok) return code;
    if (tries == TryCounterCheck::required) {
        int tries_left = 0;
        if (Code code = load_tries(dir, tries_left); code != Code::ok) return code;
    }
    out = std::move(store);
    return Code::ok;
}

}  // namespace corvsec::store
