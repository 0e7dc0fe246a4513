// Wiping the access code once the library has it.
#ifndef CORVCHK_WIPE_H
#define CORVCHK_WIPE_H

#include <cstddef>

// Overwrites the `length` bytes of the access code argument with zeros, in a
// way the compiler cannot leave out, and the process's own copies of its
// command line that hold the code: on Linux the argument is the command
// line other processes see; on Windows the command line is kept apart from
// the arguments, in the process's wide (GetCommandLineW) and narrow
// (GetCommandLineA) copies and those of the C runtime, and each loses the
// code too.
void wipe_access_code(char *code, size_t length);

#endif
