// Enciphering round trips: random plaintext is enciphered and deciphered
// along a fixed chain of memory buffers and the two files, and must come
// back unchanged with its length. No call's status is tested here: each
// call runs whatever the previous one left, and the last one's code stands.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

struct cipher { int32_t algorithm, key_length; };
constexpr cipher des{CORVSEC_CIPHER_DES, des_key_bytes};
constexpr cipher triple_des{CORVSEC_CIPHER_TRIPLE_DES, 2 * des_key_bytes};

// Where an input or output of a call lies: a buffer, or a file named by its path text.
struct operand { int32_t name_length, location; void *address; };

static operand memory(uint8_t *buffer) { return {0, CORVSEC_LOCATION_MEMORY, buffer}; }
const operand file_t1{file_path_length, CORVSEC_LOCATION_FILE, file_t1_path};
const operand file_t2{file_path_length, CORVSEC_LOCATION_FILE, file_t2_path};

constexpr int32_t des_random_bytes = 24;  // only the first 22 are enciphered
constexpr int32_t des_plain_length = 22;
constexpr int32_t triple_des_plain_length = 512;

static void encipher(cipher c, int32_t length, operand in, operand out)
{
    D_CHIF(&work.status, c.algorithm, CORVSEC_CIPHER_MODE, c.key_length, CORVSEC_IV_LENGTH,
           work.cipher_key, length, in.name_length, in.location, in.address,
           &work.result_length, out.name_length, out.location, out.address);
}

static void decipher(cipher c, int32_t length, operand in, operand out)
{
    D_DECHIF(&work.status, c.algorithm, CORVSEC_CIPHER_MODE, c.key_length, CORVSEC_IV_LENGTH,
             work.cipher_key, length, in.name_length, in.location, in.address,
             &work.result_length, out.name_length, out.location, out.address);
}

// The plaintext came back byte for byte, and the last call reported its length.
static bool round_trip_holds(int32_t plain_length)
{
    return memcmp(work.plain_data, work.deciphered_data, static_cast<size_t>(plain_length)) == 0 &&
           work.result_length == plain_length;
}

void check_des_memory_memory(const run_arguments &)
{
    D_ALEA(&work.status, des_random_bytes, work.plain_data);
    encipher(des, des_plain_length, memory(work.plain_data), memory(work.cipher_data));
    decipher(des, work.result_length, memory(work.cipher_data), memory(work.deciphered_data));
    if (round_trip_holds(des_plain_length))
        printf("DES01: MEMORY/MEMORY OK\n");
}

void check_des_memory_file(const run_arguments &)
{
    D_ALEA(&work.status, des_random_bytes, work.plain_data);
    encipher(des, des_plain_length, memory(work.plain_data), file_t1);
    decipher(des, work.result_length, file_t1, memory(work.deciphered_data));
    if (round_trip_holds(des_plain_length))
        printf("DES02:  MEMORY/FILE/FILE/MEMORY OK\n");
}

void check_des_through_both_files(const run_arguments &)
{
    D_ALEA(&work.status, des_random_bytes, work.plain_data);
    encipher(des, des_plain_length, memory(work.plain_data), file_t1);
    decipher(des, work.result_length, file_t1, file_t2);
    encipher(des, des_plain_length, file_t2, memory(work.cipher_data));
    decipher(des, work.result_length, memory(work.cipher_data), memory(work.deciphered_data));
    if (round_trip_holds(des_plain_length))
        printf("DES03: MEM/FILE FILE/FILE FILE/MEM MEM/MEM OK\n");
}

// Leaves file T2 and the start of deciphered_data holding the same
// plaintext, for the seal step.
void check_des_memory_then_files(const run_arguments &)
{
    D_ALEA(&work.status, des_random_bytes, work.plain_data);
    encipher(des, des_plain_length, memory(work.plain_data), memory(work.cipher_data));
    decipher(des, work.result_length, memory(work.cipher_data), file_t2);
    encipher(des, work.result_length, file_t2, file_t1);
    decipher(des, work.result_length, file_t1, memory(work.deciphered_data));
    if (round_trip_holds(des_plain_length))
        printf("DES04: MEM/MEM MEM/FILE FILE/FILE FILE/MEM OK\n");
}

void check_triple_des_memory_memory(const run_arguments &)
{
    D_ALEA(&work.status, triple_des_plain_length, work.plain_data);
    encipher(triple_des, triple_des_plain_length, memory(work.plain_data),
             memory(work.cipher_data));
    decipher(triple_des, work.result_length, memory(work.cipher_data),
             memory(work.deciphered_data));
    if (round_trip_holds(triple_des_plain_length))
        printf("3DES02: MEMORY/MEMORY OK\n");
}
