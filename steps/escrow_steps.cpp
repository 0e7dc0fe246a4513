// Key escrow: read the escrow key, deposit the DES and triple-DES key
// material with a fixed label, and have the library test each deposit.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

namespace {

// Placeholder label of a deposit record: file name, timestamp and type.
constexpr char record_label[] = "NOM DU FICHIER+HORODATAGE+TYPE";
constexpr size_t record_label_length = sizeof record_label - 1;  // 30, no terminator

constexpr size_t des_key_material = 16;         // K1, IV1
constexpr size_t triple_des_key_material = 24;  // K11, K12, IV
constexpr int32_t des_record_length = 46;
constexpr int32_t triple_des_record_length = 54;

}  // namespace

void read_escrow_info(const run_arguments &)
{
    L_CLESEQ(&work.status, work.escrow_info, &work.escrow_key_length, work.escrow_key);
    if (work.status != 0)
        return;
    printf("ESC01: Escrow Info Read is OK\n");
}

void deposit_des_key(const run_arguments &)
{
    memcpy(work.escrow_record, work.cipher_key, des_key_material);
    memcpy(work.escrow_record + des_key_material, record_label, record_label_length);
    D_DEPOT(&work.status, work.escrow_key_length, work.escrow_key, des_record_length,
            work.escrow_record, &work.deposit_length, work.deposit);
    if (work.status != 0)
        return;
    printf("ESC02: Escrow is OK\n");
}

void test_des_key_deposit(const run_arguments &)
{
    D_EXDEPOT(&work.status, work.escrow_key_length, work.escrow_key, des_record_length,
              work.escrow_record, work.deposit_length, work.deposit);
    if (work.status != 0)
        return;
    printf("ESC03: Escrow Test is OK\n");
}

void deposit_triple_des_keys(const run_arguments &)
{
    memcpy(work.escrow_record, work.cipher_key, triple_des_key_material);
    memcpy(work.escrow_record + triple_des_key_material, record_label, record_label_length);
    D_DEPOT(&work.status, work.escrow_key_length, work.escrow_key, triple_des_record_length,
            work.escrow_record, &work.deposit_length, work.deposit);
    if (work.status != 0)
        return;
    printf("ESC04: Escrow is OK\n");
}

void test_triple_des_keys_deposit(const run_arguments &)
{
    D_EXDEPOT(&work.status, work.escrow_key_length, work.escrow_key, triple_des_record_length,
              work.escrow_record, work.deposit_length, work.deposit);
    if (work.status != 0)
        return;
    printf("ESC05: Escrow Test is OK\n");
}
