// Whole-store checks shared by the key store and the administrator's
// operations.
#include "store/store_check.h"

#include "core/failure.h"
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

Code check_public_part(StoreSnapshot &store) {
    CORVSEC_TRY(decode_public_part(store.public_file, store.part));
    if (authority_keys().key_of(store.part.authority_field, store.authority) != Code::ok ||
        store.authority->bits() != device::key_bits(store.part.profile))
        return CORVSEC_FAIL(Code::store_corrupt, "public.dat: the authority key does not decode to the profile's size");
    for (const auto &[number, bytes] : store.part.accreditations)
        if (device::check_accreditation_bytes(*store.authority, store.part.profile, bytes) != Code::ok)
            return CORVSEC_FAIL(Code::store_corrupt, "public.dat: an accreditation does not verify under the authority");
    // The administrator wrap is sealed by the authority (version 2), so that
    // damage to it shows here and not as a wrong code at unblock.
    if (store.part.version >= kPublicVersion) {
        Bytes recovered;
        if (crypto::verify(*store.authority, admin_seal_message(store.part), store.part.admin_seal, recovered) !=
            Code::ok)
            return CORVSEC_FAIL(Code::store_corrupt, "public.dat: the administrator seal does not verify");
        // And the escrow key is the authority's, before L_CLESEQ hands it out.
        if (device::check_escrow_certificate(*store.authority, store.part.profile, store.part.store_id,
                                             store.part.escrow_field, store.part.escrow_certificate) != Code::ok)
            return CORVSEC_FAIL(Code::store_corrupt, "public.dat: the escrow certificate does not verify");
    }
    return Code::ok;
}

}  // namespace

Code load_checked_store(const std::filesystem::path &dir, StoreSnapshot &out, TryCounterCheck tries,
                        const StoreSnapshot *checked) {
    StoreSnapshot store;
    CORVSEC_TRY(read_public_file(dir, store.public_file));
    if (checked != nullptr && checked->public_file == store.public_file) {
        store.part = checked->part;
        store.authority = checked->authority;
    } else {
        CORVSEC_TRY(check_public_part(store));
    }
    CORVSEC_TRY(load_private_part(dir, store.part, store.private_part));
    if (tries == TryCounterCheck::required) CORVSEC_TRY(load_tries(dir, store.part, store.tries));
    out = std::move(store);
    return Code::ok;
}

}  // namespace corvsec::store
