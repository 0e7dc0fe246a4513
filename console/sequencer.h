// The step sequencer: walks the 40 step slots in order and stops after the
// first slot that leaves the status byte non-zero.
#ifndef CORVCHK_SEQUENCER_H
#define CORVCHK_SEQUENCER_H

#include <cstdint>

void run_sequence(const char *device_name, int32_t device_name_length, char *access_code);

#endif
