// The work area: every cell and buffer through which the steps hand data to
// later steps. One statically allocated struct, zero-filled at start except
// the two key-profile cells, never freed and never cleared between steps.
#ifndef CORVCHK_WORK_AREA_H
#define CORVCHK_WORK_AREA_H

#include <cstdint>

// Key profiles: the public-key field and header lengths of short (512-bit)
// and long (1024-bit) keys. The profile is chosen once, from the length of
// accreditation 0.
constexpr int32_t short_key_field_length = 66;
constexpr int32_t short_key_header_length = 2;
constexpr int32_t long_key_field_length = 132;
constexpr int32_t long_key_header_length = 4;
constexpr int32_t short_key_accreditation_length = 168;

struct work_area {
    // Completion code of the last library call; the only cell the sequencer reads.
    uint8_t status;

    int32_t key_field_length = short_key_field_length;
    int32_t key_header_length = short_key_header_length;
    int32_t result_length;  // the one length cell shared by all calls
    int32_t accreditation_number;
    int32_t device_handle;
    int32_t intro_value;
    int32_t code_result;
    int32_t escrow_key_length;
    int32_t deposit_length;

    uint8_t device_context[128];
    uint8_t intro_info[12];
    uint8_t sha_state[176];
    uint8_t mdc_state[96];
    // Room for an accreditation of up to 512 bytes: a long-key accreditation
    // may exceed 320 bytes, and the library writes the whole of it here.
    uint8_t accreditation[512];
    uint8_t public_key[160];
    uint8_t sign_data[192];
    uint8_t signature[192];
    uint8_t clear_block[192];
    uint8_t envelope[640];
    uint8_t proof[128];
    uint8_t verify_output[128];
    uint8_t unwrapped_key[640];
    uint8_t seal_key[128];    // K2 then IV2
    uint8_t cipher_key[128];  // K1 then IV1, later K11, K12 then IV
    uint8_t escrow_info[24];
    uint8_t escrow_key[132];
    uint8_t escrow_record[128];
    uint8_t deposit[128];
    uint8_t plain_data[576];
    uint8_t cipher_data[576];
    uint8_t deciphered_data[640];
    uint8_t file_seal[32];
};

extern work_area work;

// Length of an RSA block under the current profile: 64 or 128 bytes.
inline int32_t block_length() { return work.key_field_length - work.key_header_length; }

inline bool short_key_profile() { return work.key_field_length == short_key_field_length; }

#endif
