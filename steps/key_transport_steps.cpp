// Key transport: the library generates a key with its IV, hands it out in
// clear and enveloped under a public-key field, then unwraps the envelope
// with a private key of its store; the console compares the two copies.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

void generate_seal_key(const run_arguments &)
{
    L_ACCR(&work.status, 0, &work.result_length, work.accreditation);
    copy_public_key_field();
    D_K2_2(&work.status, work.key_field_length, work.public_key, CORVSEC_CIPHER_DES,
           des_key_bytes, CORVSEC_IV_LENGTH, work.seal_key, &work.result_length, work.envelope);
    if (work.status != 0)
        return;
    A_K2(&work.status, 0, block_length(), work.envelope, &work.result_length,
         work.unwrapped_key);
    if (work.status != 0)
        return;
    // K2 and IV2 come back as the last 16 bytes of the unwrapped block.
    const uint8_t *unwrapped = work.unwrapped_key + block_length() - des_key_material;
    if (memcmp(work.seal_key, unwrapped, size_t{des_key_material}) == 0)
        printf("TEST10: Generate Clear K2/IV2 is OK\n");
}

void generate_cipher_key(const run_arguments &)
{
    L_ACCR(&work.status, 1, &work.result_length, work.accreditation);
    copy_public_key_field();
    D_K1(&work.status, work.key_field_length, work.public_key, CORVSEC_CIPHER_DES,
         des_key_bytes, CORVSEC_IV_LENGTH, work.cipher_key, &work.result_length, work.envelope);
    if (work.status != 0)
        return;
    A_K1(&work.status, 1, block_length(), work.envelope, &work.result_length,
         work.unwrapped_key);
    if (work.status != 0)
        return;
    if (memcmp(work.unwrapped_key, work.cipher_key, size_t{des_key_material}) == 0 &&
        work.result_length == des_key_material)
        printf("TEST13: Generate Encrypted K1 is OK\n");
}

// Envelopes under the field of accreditation 9 that slot 13 left in public_key.
void generate_triple_des_keys(const run_arguments &)
{
    D_K1M(&work.status, work.key_field_length, work.public_key, CORVSEC_CIPHER_TRIPLE_DES,
          des_key_bytes, des_key_bytes, CORVSEC_IV_LENGTH, work.cipher_key,
          work.cipher_key + 8, work.cipher_key + 16, &work.result_length, work.envelope);
    if (work.status != 0)
        return;
    A_K1M(&work.status, 0, block_length(), work.envelope, &work.result_length,
          work.unwrapped_key);
    if (work.status != 0)
        return;
    if (memcmp(work.unwrapped_key, work.cipher_key, size_t{triple_des_key_material}) == 0 &&
        work.result_length == triple_des_key_material)
        printf("3DES01: Generate Encrypted K11K12 is OK\n");
}
