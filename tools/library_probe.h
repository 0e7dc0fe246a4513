// The device opened through the C interface of the shared library the
// console loads (libcorvsec.so.2, found the same way: RUNPATH, or first on
// LD_LIBRARY_PATH), rather than through the tool's own layers: what check
// finds there is what the run will meet.
#pragma once

#include <string>

#include "core/code.h"

namespace corvsec::tool {

struct LibraryProbe {
    std::string library;   // the file the C interface was loaded from
    Code code = Code::ok;  // OP_DEV's, else D_INTRO's
    int profile = 0;       // D_INTRO's: 1 short-key, 2 long-key
    int tries_left = -1;   // D_INTRO's; -1 when the device cannot tell
};

// OP_DEV of `device`, D_INTRO, CL_DEV; presents no code.
LibraryProbe probe_library(const std::string &device);

}  // namespace corvsec::tool
