// corvchk: runs the self-test steps of the installed security library
// against one device and reports each result on standard output.
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "sequencer.h"

int main(int argc, char *argv[])
{
#ifdef __linux__
    // The console holds the access code and, through the library, unlocked
    // keys: no core file of it, and no other process of the account may
    // trace it or read its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    printf("Corvane V2.1 Security Test \n");
    printf("Self-test of the installed security library, step by step\n");
    if (argc != 3) {
        printf("Syntax is : Corvchk Device_Name Pin\n");
        printf("Device_Name:  DISK for keys  loaded \n");
        printf("Pin:    The access code for the device \n");
        return -1;
    }
    const int32_t device_name_length = static_cast<int32_t>(strlen(argv[1]));
    run_sequence(argv[1], device_name_length, argv[2]);
    printf("End of Corvane V2.1 Tests\n");
    return 0;
}
