// The test steps. Each step is a straight list of library calls on the work
// area, status tests, byte comparisons and prints; it reports failure only
// through the status byte.
#ifndef CORVCHK_STEPS_H
#define CORVCHK_STEPS_H

#include <cstdint>

// The run's arguments, handed to every step; only the device steps use them.
struct run_arguments {
    const char *device_name;
    int32_t device_name_length;
    char *access_code;  // wiped once the device has checked it
};

using step_function = void (*)(const run_arguments &args);

// DES sizes; generated key material is the key bytes followed by the IV.
constexpr int32_t des_key_bytes = 8;
constexpr int32_t des_key_material = 16;         // K1, IV1 or K2, IV2
constexpr int32_t triple_des_key_material = 24;  // K11, K12, IV

// The two files the library writes and reads for the console.
inline char file_t1_path[] = "c:\\T1.OUT";
inline char file_t2_path[] = "c:\\T2.OUT";
constexpr int32_t file_path_length = 9;

// Device access.
void open_device(const run_arguments &args);          // TEST00
void introduce_device(const run_arguments &args);     // TEST01
void present_access_code(const run_arguments &args);  // TEST02
void return_device(const run_arguments &args);        // D_RET
void close_device(const run_arguments &args);         // CL_DEV

// Hash known answers.
void check_sha1_known_answer(const run_arguments &args);
void check_des_mdc_known_answer(const run_arguments &args);

// Accreditations and signature round trips.
void check_accreditation_zero(const run_arguments &args);  // TEST03-05
void check_accreditation_one(const run_arguments &args);   // TEST06-07
void check_accreditation_two(const run_arguments &args);   // TEST08-09
void check_accreditation_nine(const run_arguments &args);  // TEST14-15
// Copies the public-key field of the accreditation just read into public_key.
void copy_public_key_field();

// Key transport.
void generate_seal_key(const run_arguments &args);         // TEST10
void generate_cipher_key(const run_arguments &args);       // TEST13
void generate_triple_des_keys(const run_arguments &args);  // 3DES01

// Authentication and signature verification.
void check_authentication(const run_arguments &args);          // TEST11
void check_signature_verification(const run_arguments &args);  // TEST12

// Key escrow.
void read_escrow_info(const run_arguments &args);              // ESC01
void deposit_des_key(const run_arguments &args);               // ESC02
void test_des_key_deposit(const run_arguments &args);          // ESC03
void deposit_triple_des_keys(const run_arguments &args);       // ESC04
void test_triple_des_keys_deposit(const run_arguments &args);  // ESC05

// Enciphering round trips.
void check_des_memory_memory(const run_arguments &args);         // DES01
void check_des_memory_file(const run_arguments &args);           // DES02
void check_des_through_both_files(const run_arguments &args);    // DES03
void check_des_memory_then_files(const run_arguments &args);     // DES04
void check_triple_des_memory_memory(const run_arguments &args);  // 3DES02

// Seal.
void check_file_and_memory_seals(const run_arguments &args);  // SEAL01

#endif
