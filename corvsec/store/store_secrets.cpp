// Wrapping the data key and sealing the private keys with AES-256-GCM. A
// wrong code shows as a failed GCM tag: no code, nor any value derived from
// one, is stored for comparison.
#include "store/store_secrets.h"

#include <algorithm>

#include "core/failure.h"
#include "crypto/random.h"
#include "device/accreditation.h"
#include "device/device.h"

namespace corvsec::store {
namespace {

// The result points into `owner`, so it lasts only as long as that part's accreditations stay
// unchanged; null when the pair number is not listed.
const Bytes *accreditation_of_pair(const PublicPart &owner, int pair) {
    for (const auto &[number, bytes] : owner.accreditations)
        if (number == pair) return &bytes;
    return nullptr;
}

bool key_matches_accreditation(const PublicPart &owner, int pair, const crypto::RsaKey &key) {
    const Bytes *accreditation = accreditation_of_pair(owner, pair);
    // The size is checked before accreditation_field() cuts the public key out of the bytes, so a
    // truncated accreditation counts as a mismatch.
    if (accreditation == nullptr || accreditation->size() != device::accreditation_size(owner.profile)) return false;
    ByteView field = device::accreditation_field(owner.profile, *accreditation);
    Bytes own = key.public_field();
    // The four-iterator std::equal also compares lengths, so a key that is merely a prefix of the
    // field does not match.
    return key.has_private() && std::equal(field.begin(), field.end(), own.begin(), own.end());
}

}  // namespace

Code wrap_data_key(Profile profile, const StoreId &store_id, WrapRole role, ByteView code,
                   const KdfCost &cost, ByteView data_key, WrappedKey &out) {
    // Fixing the data key's size here also bounds the copy further down: GCM ciphertext is as long
    // as its plaintext, 32 bytes, which just fills wrap.ciphertext.
    if (!device::code_size_acceptable(code) || data_key.size() != kDataKeySize || !kdf_cost_acceptable(cost))
        return Code::bad_argument;
    WrappedKey wrap;
    // Role, cost and salt must be in place before wrap_aad() reads them. They are authenticated
    // with the data key, so a wrap whose role or cost is altered afterwards no longer opens.
    wrap.role = role;
    wrap.cost = cost;
    CORVSEC_TRY(crypto::random_bytes(wrap.salt));
    CORVSEC_TRY(crypto::random_bytes(wrap.nonce));
    SecretBytes key;
    CORVSEC_TRY(derive_code_key(code, wrap.salt, cost, key));
    Bytes ciphertext;
    CORVSEC_TRY(aead_seal(key, wrap.nonce, wrap_aad(profile, store_id, wrap), data_key, ciphertext,
                          wrap.tag));
    std::copy(ciphertext.begin(), ciphertext.end(), wrap.ciphertext.begin());
    out = wrap;
    return Code::ok;
}

Code unwrap_data_key(Profile profile, const StoreId &store_id, const WrappedKey &wrap, ByteView code,
                     SecretBytes &data_key) {
    SecretBytes key;
    // Salt and cost come from the wrap itself, so a wrap made under another cost than today's
    // default still opens.
    CORVSEC_TRY(derive_code_key(code, wrap.salt, wrap.cost, key));
    SecretBytes plaintext;
    Code opened = aead_open(key, wrap.nonce, wrap_aad(profile, store_id, wrap), wrap.ciphertext, wrap.tag,
                            plaintext);
    // A failed tag cannot tell a mistyped code from an altered wrap: a changed salt, nonce, store
    // id or profile is reported as wrong_code too.
    if (opened == Code::verification_failed)
        return CORVSEC_FAIL(Code::wrong_code, wrap.role == WrapRole::admin
                                                  ? "the administrator code does not open the private keys"
                                                  : "the access code does not open the private keys");
    if (opened != Code::ok) return opened;
    if (plaintext.size() != kDataKeySize) return CORVSEC_FAIL(Code::store_corrupt, "a wrapped data key has the wrong size");
    data_key = std::move(plaintext);
    return Code::ok;
}

Code seal_private_keys(const PublicPart &owner, const PrivateKeyDers &ders, ByteView data_key,
                       PrivatePart &out) {
    SecretBytes plaintext;
    CORVSEC_TRY(encode_private_keys(ders, plaintext));
    PrivatePart part;
    part.profile = owner.profile;
    part.store_id = owner.store_id;
    CORVSEC_TRY(crypto::random_bytes(part.nonce));
    // The additional data holds the identity digest of `owner`, so its identity section must be
    // final by now: changing an accreditation later makes the private part fail to open.
    CORVSEC_TRY(aead_seal(data_key, part.nonce, private_keys_aad(owner), plaintext, part.ciphertext,
                          part.tag));
    out = std::move(part);
    return Code::ok;
}

Code open_private_keys(const PublicPart &owner, const PrivatePart &part, ByteView data_key,
                       UnlockedKeys &keys) {
    SecretBytes plaintext;
    Code opened = aead_open(data_key, part.nonce, private_keys_aad(owner), part.ciphertext, part.tag, plaintext);
    // No code is involved at this step, so a failed tag is reported as store_corrupt and not as
    // wrong_code.
    if (opened == Code::verification_failed)
        return CORVSEC_FAIL(Code::store_corrupt, "private.dat does not open under the data key");
    if (opened != Code::ok) return opened;
    PrivateKeyDers ders;
    CORVSEC_TRY(decode_private_keys(plaintext, ders));
    UnlockedKeys unlocked;
    // The array index doubles as the pair number: ders[1] must match the accreditation numbered 1.
    for (std::size_t pair = 0; pair < ders.size(); ++pair) {
        if (crypto::RsaKey::from_private_der(ders[pair], unlocked[pair]) != Code::ok)
            return CORVSEC_FAIL(Code::store_corrupt, "private.dat: a private key does not decode");
        if (!key_matches_accreditation(owner, static_cast<int>(pair), *unlocked[pair]))
            return CORVSEC_FAIL(Code::store_corrupt, "private.dat: a private key is not the one its accreditation certifies");
        CORVSEC_TRY(unlocked[pair]->prepare_private_operations());
    }
    // Handed over only once all three keys have passed; a failure at pair 2 leaves `keys` as it
    // was and frees the keys already decoded.
    keys = std::move(unlocked);
    return Code::ok;
}

}  // namespace corvsec::store
