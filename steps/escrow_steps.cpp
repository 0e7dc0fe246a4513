// Key escrow: read the escrow key, deposit the DES and triple-DES key
// material with a fixed label, and have the library test each deposit.
#include <cstdio>
#include <cstring>

#include "corvsec.h"
#include "steps.h"
#include "work_area.h"

// Placeholder label of a deposit record: file name, timestamp and type.
constexpr char record_label[] = "NOM DU FICHIER+HORODATAGE+TYPE";
constexpr size_t record_label_length = sizeof record_label - 1;  // 30, no terminator

constexpr int32_t des_record_length = 46;
constexpr int32_t triple_des_record_length = 54;

// A deposit record: the first material_length bytes of the cipher key
// material, then the label.
static void fill_escrow_record(int32_t material_length)
{
    memcpy(work.escrow_record, work.cipher_key, static_cast<size_t>(material_length));
    memcpy(work.escrow_record + material_length, record_label, record_label_length);
}

void read_escrow_info(const run_arguments &)
{
    L_CLESEQ(&work.status, work.escrow_info, &work.escrow_key_length, work.escrow_key);
    if (work.status == 0)
        printf("ESC01: Escrow Info Read is OK\n");
}

void deposit_des_key(const run_arguments &)
{
    fill_escrow_record(des_key_material);
    D_DEPOT(&work.status, work.escrow_key_length, work.escrow_key, des_record_length,
            work.escrow_record, &work.deposit_length, work.deposit);
    if (work.status == 0)
        printf("ESC02: Escrow is OK\n");
}

void test_des_key_deposit(const run_arguments &)
{
    D_EXDEPOT(&work.status, work.escrow_key_length, work.escrow_key, des_record_length,
              work.escrow_record, work.deposit_length, work.deposit);
    if (work.status == 0)
        printf("ESC03: Escrow Test is OK\n");
}

void deposit_triple_des_keys(const run_arguments &)
{
    fill_escrow_record(triple_des_key_material);
    D_DEPOT(&work.status, work.escrow_key_length, work.escrow_key, triple_des_record_length,
            work.escrow_record, &work.deposit_length, work.deposit);
    if (work.status == 0)
        printf("ESC04: Escrow is OK\n");
}

void test_triple_des_keys_deposit(const run_arguments &)
{
    D_EXDEPOT(&work.status, work.escrow_key_length, work.escrow_key, triple_des_record_length,
              work.escrow_record, work.deposit_length, work.deposit);
    if (work.status == 0)
        printf("ESC05: Escrow Test is OK\n");
}
