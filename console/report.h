// Report conventions: every line goes to standard output through one printf
// whose format is the message text; the console never flushes and never
// writes to standard error.
#ifndef CORVCHK_REPORT_H
#define CORVCHK_REPORT_H

#include <cstdint>

// The status byte, zero-extended for "%d": always 0 to 255.
int status_code();

// One line: the label, each byte as "%x " (lower case, no leading zero,
// a blank after every byte), then "\n". A count of 0 or less prints the
// label and the newline only.
void print_hex(const char *label, int32_t count, const uint8_t *bytes);

#endif
