// Escrow deposits: D_DEPOT and D_EXDEPOT through the C interface, and
// crypto::deposit_open with the escrow private key. Properties:
//  - D_DEPOT makes a deposit exactly for records of at most k - 42 bytes, and
//    it is the one crypto::deposit_make gives (the same every time);
//  - D_EXDEPOT accepts exactly that deposit for that record: any other bytes
//    are refused (code 11), and bad lengths are bad arguments (code 1);
//  - the escrow key opens every deposit D_EXDEPOT accepts, to its record; a
//    deposit it opens holds at most k - 42 bytes.
//
// Input: byte 0: bit 0 short-key profile, bit 1 start from the deposit
// D_DEPOT makes and apply 2-byte edits (position, byte to XOR in); byte 1:
// record length; the record; then the edits, or the deposit.
#include "corvsec.h"
#include "fuzz_support.h"

using namespace corvsec;

using fuzz::length_of;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t variant = in.byte();
    const crypto::RsaKey &key = fuzz::variant_key(variant);
    const std::size_t k = key.modulus_size();
    const Bytes field = key.public_field();
    const ByteView record = in.take(in.byte());
    const bool record_fits = record.size() + 42 <= k;

    Bytes made;
    const Code make_code = crypto::deposit_make(key, record, made);
    FUZZ_CHECK((make_code == Code::ok) == record_fits);
    std::uint8_t status = 0xff;
    std::int32_t made_length = -1;
    std::uint8_t deposit_out[CORVSEC_MAX_DEPOSIT_SIZE] = {};
    D_DEPOT(&status, length_of(field), field.data(), length_of(record), record.data(), &made_length,
            deposit_out);
    FUZZ_CHECK(status == (record_fits ? CORVSEC_OK : CORVSEC_BAD_ARGUMENT));
    FUZZ_CHECK(made_length == length_of(made));
    FUZZ_CHECK(std::equal(made.begin(), made.end(), deposit_out));

    Bytes deposit;
    if ((variant & 2) != 0) {
        deposit = made;
        in.apply_edits(deposit);
    } else {
        const ByteView given = in.rest();
        deposit.assign(given.begin(), given.end());
    }

    const std::uint8_t none = 0;
    const std::uint8_t *deposit_address = deposit.empty() ? &none : deposit.data();
    D_EXDEPOT(&status, length_of(field), field.data(), length_of(record), record.data(),
              length_of(deposit), deposit_address);
    const bool lengths_valid = record_fits && !deposit.empty() && deposit.size() <= CORVSEC_MAX_DEPOSIT_SIZE;
    if (!lengths_valid)
        FUZZ_CHECK(status == CORVSEC_BAD_ARGUMENT);
    else
        FUZZ_CHECK(status == (deposit == made ? CORVSEC_OK : CORVSEC_VERIFICATION_FAILED));

    if (deposit.size() != k) return 0;
    SecretBytes opened;
    const Code open_code = crypto::deposit_open(key, deposit, opened);
    FUZZ_CHECK(open_code == Code::ok || open_code == Code::bad_format);
    if (open_code == Code::ok) FUZZ_CHECK(opened.size() + 42 <= k);
    if (status == CORVSEC_OK)
        FUZZ_CHECK(open_code == Code::ok && std::equal(opened.begin(), opened.end(), record.begin(), record.end()));
    return 0;
}
