// Accreditation round trips: read an accreditation, have the library check
// it, sign under its number and decipher the signature under the public-key
// field it carries. Slot 5 also chooses the key profile.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "report.h"
#include "steps.h"
#include "work_area.h"

constexpr int32_t public_key_field_offset = 37;
constexpr uint8_t signed_byte = 0xEA;
constexpr size_t sign_data_filled = 128;
constexpr size_t clear_block_cleared = 128;
// The signed data is 34 bytes shorter than the public-key field: 32 or 98 bytes.
constexpr int32_t sign_length_margin = 34;

// Only a 168-byte accreditation 0 means short keys; the status is not
// consulted, so a failed read decides from whatever the cell holds.
static void choose_key_profile()
{
    if (work.result_length == short_key_accreditation_length) {
        work.key_header_length = short_key_header_length;
        work.key_field_length = short_key_field_length;
    } else {
        work.key_field_length = long_key_field_length;
        work.key_header_length = long_key_header_length;
    }
}

// Signs under the accreditation's number and deciphers the signature under
// the copied field. True when both calls succeeded and the last byte of the
// deciphered block is the signed value. The block is cleared before every
// decipher, so an earlier round trip's bytes never make this one pass.
static bool signature_round_trip_holds(int32_t number)
{
    if (work.status == 0)
        D_SIGN(&work.status, number, work.key_field_length - sign_length_margin, work.sign_data,
               &work.result_length, work.signature);
    memset(work.clear_block, 0, clear_block_cleared);
    if (work.status != 0)
        return false;
    D_CPDECIPH(&work.status, work.key_field_length, work.public_key, work.result_length,
               work.signature, &work.result_length, work.clear_block);
    if (work.status != 0)
        return false;
    return work.clear_block[block_length() - 1] == signed_byte;
}

void copy_public_key_field()
{
    memcpy(work.public_key, work.accreditation + public_key_field_offset,
           static_cast<size_t>(work.key_field_length));
}

void check_accreditation_zero(const run_arguments &)
{
    memset(work.sign_data, signed_byte, sign_data_filled);
    work.accreditation_number = 0;
    L_ACCR(&work.status, work.accreditation_number, &work.result_length, work.accreditation);
    choose_key_profile();
    printf("TEST03: L_ACCR %d= %d \n", work.accreditation_number, status_code());
    D_ACCR(&work.status, work.result_length, work.accreditation);
    printf("TEST04: D_ACCR %d=  %d \n", work.accreditation_number, status_code());
    copy_public_key_field();
    // A round-trip line always shows the status byte, which is 0 there.
    if (signature_round_trip_holds(work.accreditation_number))
        printf("TEST05:  SIGN + CPDECIPH 0= %d\n", status_code());
}

void check_accreditation_one(const run_arguments &)
{
    L_ACCR(&work.status, 1, &work.result_length, work.accreditation);
    D_ACCR(&work.status, work.result_length, work.accreditation);
    printf("TEST06: L_ACCR 1 = %d \n", status_code());
    copy_public_key_field();
    if (signature_round_trip_holds(1))
        printf("TEST07:  SIGN + CPDECIPH 1= %d\n", status_code());
}

void check_accreditation_two(const run_arguments &)
{
    L_ACCR(&work.status, 2, &work.result_length, work.accreditation);
    D_ACCR(&work.status, work.result_length, work.accreditation);
    printf("TEST08: L_ACCR 2 = %d \n", status_code());
    copy_public_key_field();
    if (signature_round_trip_holds(2))
        printf("TEST09: SIGN + CPDECIPH 2= %d\n", status_code());
}

void check_accreditation_nine(const run_arguments &)
{
    L_ACCR(&work.status, 9, &work.result_length, work.accreditation);
    D_ACCR(&work.status, work.result_length, work.accreditation);
    printf("TEST14: L_ACCR 9 = %d \n", status_code());
    copy_public_key_field();
    if (signature_round_trip_holds(9))
        printf("TEST15: SIGN + CPDECIPH 9= %d\n", status_code());
}
