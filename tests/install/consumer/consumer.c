/* A program built against an installed corvsec, as a user of the library
 * builds one: SHA-1 of "abc" through D_HASH_INIT, D_HASH and D_HASH_END (one
 * byte each), random bytes from D_ALEA, and the file the library was loaded
 * from, printed as "library: PATH" so that the test can tell it is the
 * installed one. Exit status 0 when the digest is the published one. */
#define _GNU_SOURCE
#include <corvsec.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t expected[CORVSEC_SHA1_DIGEST_SIZE] = {
        0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
        0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    uint8_t state[CORVSEC_SHA1_STATE_SIZE] = {0};
    uint8_t status = 255;
    D_HASH_INIT(&status, state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 1, 0, CORVSEC_LOCATION_MEMORY, "a");
    if (status == CORVSEC_OK) D_HASH(&status, state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 1, 0, CORVSEC_LOCATION_MEMORY, "b");
    if (status == CORVSEC_OK)
        D_HASH_END(&status, state, CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 1, 0, CORVSEC_LOCATION_MEMORY, "c");
    if (status != CORVSEC_OK || memcmp(state, expected, sizeof expected) != 0) {
        printf("hash: code %d, wrong digest\n", status);
        return 1;
    }
    uint8_t random[16] = {0};
    D_ALEA(&status, (int32_t)sizeof random, random);
    if (status != CORVSEC_OK) {
        printf("random: code %d\n", status);
        return 1;
    }
    Dl_info info;
    if (dladdr((void *)&D_ALEA, &info) == 0 || info.dli_fname == NULL) {
        printf("library: unknown\n");
        return 1;
    }
    printf("hash: ok\nlibrary: %s\n", info.dli_fname);
    return 0;
}
