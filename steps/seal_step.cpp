// Seal: the seal of file T2 must equal the seal of the same bytes in memory,
// both under K2 and IV2. Neither call's status is tested here.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

constexpr int32_t sealed_bytes = 22;
constexpr int32_t seal_length = 8;

void check_file_and_memory_seals(const run_arguments &)
{
    // Input length 0 with a file: the library seals the whole file.
    D_SCEL(&work.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, des_key_bytes,
           CORVSEC_IV_LENGTH, work.seal_key, 0, file_path_length, CORVSEC_LOCATION_FILE,
           file_t2_path, &work.result_length, work.file_seal);
    D_SCEL(&work.status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, des_key_bytes,
           CORVSEC_IV_LENGTH, work.seal_key, sealed_bytes, 0, CORVSEC_LOCATION_MEMORY,
           work.deciphered_data, &work.result_length, work.plain_data);
    // The length is tested first, so the comparison stays within file_seal.
    if (work.result_length == seal_length &&
        memcmp(work.file_seal, work.plain_data, static_cast<size_t>(seal_length)) == 0)
        printf("SEAL01: is  OK\n");
}
