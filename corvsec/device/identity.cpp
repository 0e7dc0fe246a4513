/*
 * Generates the authority and escrow keys and a random identifier, then has the new authority sign
 * the accreditations and the escrow certificate. Results gather in a local identity that is moved
 * to the caller only after the last step, so a failure leaves `out` untouched. The authority key
 * leaves with it; the escrow key object ends with the function.
 */
#include "device/identity.h"

#include <ctime>
#include <string_view>

#include "crypto/random.h"
#include "device/accreditation.h"

namespace corvsec::device {

Code make_identity(Profile profile, const KeyPairFields &pair_fields, ByteView admin_code, DeviceIdentity &out) {
    DeviceIdentity identity;
    identity.profile = profile;
    std::unique_ptr<crypto::RsaKey> escrow;
    CORVSEC_TRY(crypto::RsaKey::generate(key_bits(profile), identity.authority));
    CORVSEC_TRY(crypto::RsaKey::generate(kEscrowKeyBits, escrow));
    // Has to be filled before the signing below, which puts it as the serial into each
    // accreditation and the escrow certificate.
    CORVSEC_TRY(crypto::random_bytes(identity.id));
    identity.authority_field = identity.authority->public_field();
    identity.escrow_field = escrow->public_field();
    identity.escrow_info = make_escrow_info(identity.escrow_field, escrow->bits());
    if (identity.escrow_field.size() != kEscrowFieldSize || identity.escrow_info.size() != kEscrowInfoSize)
        return Code::internal_error;
    // Read once, so that all accreditations carry the same issue time.
    const std::uint64_t issued = static_cast<std::uint64_t>(std::time(nullptr));
    for (int number : kAccreditationNumbers) {
        // Number 9 maps to pair 0, so accreditations 0 and 9 certify the same field with different
        // usage bits.
        const Bytes &field = pair_fields[static_cast<std::size_t>(key_pair_of_accreditation(number))];
        Bytes accreditation;
        CORVSEC_TRY(make_accreditation(*identity.authority, profile, {number, field, identity.id, issued},
                                       accreditation));
        identity.accreditations.emplace_back(number, std::move(accreditation));
    }
    CORVSEC_TRY(make_escrow_certificate(*identity.authority, profile, identity.id, identity.escrow_field,
                                        identity.escrow_certificate));
    const std::string_view passphrase(reinterpret_cast<const char *>(admin_code.data()), admin_code.size());
    CORVSEC_TRY(escrow->private_pem_encrypted(passphrase, identity.escrow_key_file, kEscrowKeyFileCost));
    out = std::move(identity);
    return Code::ok;
}

}  // namespace corvsec::device
