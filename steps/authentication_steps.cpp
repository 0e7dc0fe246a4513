// The library's own verifiers: an authenticator over a random challenge and
// a signature over random data, both under the key pair of accreditation 0.
// The verdict is the verifying call's completion code alone.
#include <cstdio>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

constexpr int32_t challenge_length = 8;
constexpr int32_t signed_data_length = 63;

void check_authentication(const run_arguments &)
{
    D_ALEA(&work.status, challenge_length, work.envelope);
    D_AUTH(&work.status, 0, challenge_length, work.envelope, &work.result_length, work.proof);
    if (work.status != 0)
        return;
    DV_AUTH(&work.status, work.key_field_length, work.public_key, challenge_length,
            work.envelope, work.result_length, work.proof);
    if (work.status == 0)
        printf("TEST11: Test D_AUTH is OK\n");
}

void check_signature_verification(const run_arguments &)
{
    D_ALEA(&work.status, signed_data_length, work.envelope);
    D_SIGN(&work.status, 0, signed_data_length, work.envelope, &work.result_length, work.proof);
    if (work.status != 0)
        return;
    V_SIGN(&work.status, work.key_field_length, work.public_key, signed_data_length,
           work.envelope, work.result_length, work.proof, &work.result_length,
           work.verify_output);
    if (work.status == 0)
        printf("TEST12: Test D_SIGN is OK\n");
}
