#include "sequencer.h"

#include "steps.h"
#include "work_area.h"

constexpr int32_t slot_count = 40;

// Slot 13 under the long-key profile: the round trip of accreditation 9,
// then the escrow information once that round trip left the status at 0.
static void check_accreditation_nine_then_read_escrow_info(const run_arguments &args)
{
    check_accreditation_nine(args);
    if (work.status == 0)
        read_escrow_info(args);
}

constexpr step_function slot_table[slot_count] = {
    open_device,                                     // 0  TEST00
    introduce_device,                                // 1  TEST01
    present_access_code,                             // 2  TEST02
    check_sha1_known_answer,                         // 3
    check_des_mdc_known_answer,                      // 4
    check_accreditation_zero,                        // 5  TEST03-05, key profile
    check_accreditation_one,                         // 6  TEST06-07
    check_accreditation_two,                         // 7  TEST08-09
    generate_seal_key,                               // 8  TEST10
    check_authentication,                            // 9  TEST11
    check_signature_verification,                    // 10 TEST12
    nullptr,                                         // 11
    generate_cipher_key,                             // 12 TEST13
    check_accreditation_nine_then_read_escrow_info,  // 13 TEST14-15, ESC01
    deposit_des_key,                                 // 14 ESC02
    test_des_key_deposit,                            // 15 ESC03
    check_des_memory_memory,                         // 16 DES01
    check_des_memory_file,                           // 17 DES02
    check_des_through_both_files,                    // 18 DES03
    check_des_memory_then_files,                     // 19 DES04
    check_file_and_memory_seals,                     // 20 SEAL01
    nullptr, nullptr, nullptr, nullptr,              // 21-24
    generate_triple_des_keys,                        // 25 3DES01
    deposit_triple_des_keys,                         // 26 ESC04
    test_triple_des_keys_deposit,                    // 27 ESC05
    check_triple_des_memory_memory,                  // 28 3DES02
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 29-34
    return_device,                                   // 35 D_RET
    nullptr, nullptr, nullptr,                       // 36-38
    close_device,                                    // 39 CL_DEV
};

// The short-key profile has no escrow and no triple-DES steps: slot 13 runs
// nothing and continues at slot 16, slot 20 continues at slot 35.
static int32_t slot_after(int32_t slot)
{
    if (short_key_profile()) {
        if (slot == 13)
            return 16;
        if (slot == 20)
            return 35;
    }
    return slot + 1;
}

void run_sequence(const char *device_name, int32_t device_name_length, char *access_code)
{
    const run_arguments args{device_name, device_name_length, access_code};
    int32_t slot = 0;
    while (work.status == 0 && slot < slot_count) {
        const bool skipped = slot == 13 && short_key_profile();
        if (!skipped && slot_table[slot] != nullptr)
            slot_table[slot](args);
        // The results of D_RET and CL_DEV are discarded, so a run without
        // failure always reaches the end of the table.
        if (slot == 35 || slot == 39)
            work.status = 0;
        slot = slot_after(slot);
    }
}
