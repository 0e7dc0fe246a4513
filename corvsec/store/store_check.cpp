// Whole-store checks shared by the key store and the administrator's
// operations.
#include "store/store_check.h"

#include "crypto/public_key_cache.h"
#include "device/accreditation.h"
#include "store/store_files.h"

namespace corvsec::store {
namespace {

// The authority keys of the stores this process checks, held from one check
// to the next with the contexts their verifications made: a store is checked
// at every open and every presentation of a code. Apart from the keys of the
// fields callers bring, so that neither pushes the other out.
crypto::PublicKeyCache &authority_keys() {
    static crypto::PublicKeyCache &keys = *new crypto::PublicKeyCache(2);
    return keys;
}

}  // namespace

Code load_checked_store(const std::filesystem::path &dir, CheckedStore &out, TryCounterCheck tries) {
    CheckedStore store;
    CORVSEC_TRY(load_public_part(dir, store.part));
    if (authority_keys().key_of(store.part.authority_field, store.authority) != Code::ok ||
        store.authority->bits() != device::key_bits(store.part.profile))
        return Code::store_corrupt;
    for (const auto &[number, bytes] : store.part.accreditations)
        if (device::check_accreditation_bytes(*store.authority, store.part.profile, bytes) != Code::ok)
            return Code::store_corrupt;
    // The administrator wrap is sealed by the authority (version 2), so that
    // damage to it shows here and not as a wrong code at unblock.
    if (store.part.version >= kPublicVersion) {
        Bytes recovered;
        if (crypto::verify(*store.authority, admin_seal_message(store.part), store.part.admin_seal, recovered) !=
            Code::ok)
            return Code::store_corrupt;
        // And the escrow key is the authority's, before L_CLESEQ hands it out.
        if (device::check_escrow_certificate(*store.authority, store.part.profile, store.part.store_id,
                                             store.part.escrow_field, store.part.escrow_certificate) != Code::ok)
            return Code::store_corrupt;
    }
    PrivatePart private_part;
    CORVSEC_TRY(load_private_part(dir, store.part, private_part));
    if (tries == TryCounterCheck::required) {
        TryState state;
        CORVSEC_TRY(load_tries(dir, store.part, state));
    }
    out = std::move(store);
    return Code::ok;
}

}  // namespace corvsec::store
