// Known-answer tests of SHA-1 and DES-MDC: the published digest is printed
// beside the computed one, for comparison by eye.
#include <cstdio>

#include "corvsec.h"
#include "report.h"
#include "steps.h"
#include "work_area.h"

// The 56-byte SHA-1 test message; handed over in pieces of 17, 22 and 17
// bytes that do not fall on block boundaries.
const char sha_message[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// Three DES blocks exactly; the blank at the end belongs to the message.
const char mdc_message[] = "Now is the time for all ";

void check_sha1_known_answer(const run_arguments &)
{
    D_HASH_INIT(&work.status, work.sha_state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 17, 0,
                CORVSEC_LOCATION_MEMORY, &sha_message[0]);
    D_HASH(&work.status, work.sha_state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 22, 0,
           CORVSEC_LOCATION_MEMORY, &sha_message[17]);
    D_HASH_END(&work.status, work.sha_state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 17, 0,
               CORVSEC_LOCATION_MEMORY, &sha_message[39]);
    printf("Test SHA1, R\xE9ponse Attendue: 84 98 3E 44 1C 3B D2 6E BA AE 4A A1 F9 51 29 E5 E5 46 70 F1\n");
    print_hex("Test SHA1, R\xE9ponse Calcul\xE9" "e: ", CORVSEC_SHA1_DIGEST_SIZE, work.sha_state);
}

void check_des_mdc_known_answer(const run_arguments &)
{
    D_HASH_INIT(&work.status, work.mdc_state, CORVSEC_HASH_DES_MDC, CORVSEC_HASH_MODE, 0, 0,
                CORVSEC_LOCATION_MEMORY, mdc_message);
    D_HASH(&work.status, work.mdc_state, CORVSEC_HASH_DES_MDC, CORVSEC_HASH_MODE, 24, 0,
           CORVSEC_LOCATION_MEMORY, mdc_message);
    D_HASH_END(&work.status, work.mdc_state, CORVSEC_HASH_DES_MDC, CORVSEC_HASH_MODE, 0, 0,
               CORVSEC_LOCATION_MEMORY, mdc_message);
    printf("Test DES-MDC, R\xE9ponse Attendue: 42 e5 0c d2 24 ba ce ba 76 0b dd 2b d4 09 28 1a\n");
    print_hex("Test DES-MDC, R\xE9ponse Calcul\xE9" "e: ", CORVSEC_MDC_DIGEST_SIZE, work.mdc_state);
}
