#include "library_probe.h"

#include <dlfcn.h>

#include <array>
#include <cstdint>

#include "corvsec.h"

namespace corvsec::tool {

LibraryProbe probe_library(const std::string &device) {
    LibraryProbe probe;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&OP_DEV), &info) != 0 && info.dli_fname != nullptr)
        probe.library = info.dli_fname;
    std::uint8_t status = 0;
    std::int32_t handle = 0, value = 0;
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    std::array<std::uint8_t, CORVSEC_INTRO_INFO_SIZE> intro{};
    OP_DEV(&status, static_cast<std::int32_t>(device.size()), device.data(), &handle, context.data());
    if (status == CORVSEC_OK) {
        D_INTRO(&status, intro.data(), &value, context.data());
        if (status == CORVSEC_OK) {
            probe.profile = intro[9];
            probe.tries_left = value;
        }
        std::uint8_t closed = 0;
        CL_DEV(&closed, &handle);
    }
    probe.code = static_cast<Code>(status);
    return probe;
}

}  // namespace corvsec::tool
