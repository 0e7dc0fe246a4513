// Device access: OP_DEV, D_INTRO, V_CODE, D_RET, CL_DEV.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "corvsec.h"
#include "corvsec_version.h"

namespace corvsec::api {
namespace {

// The project version (CMake), as the context and info bytes carry it.
constexpr std::uint8_t kVersionMajor = CORVSEC_VERSION_MAJOR;
constexpr std::uint8_t kVersionMinor = CORVSEC_VERSION_MINOR;
constexpr std::array<std::uint8_t, 4> kContextMagic{'C', 'V', 'S', 'C'};
constexpr std::uint8_t kContextLayout = 1;
constexpr std::array<std::uint8_t, 7> kInfoMagic{'C', 'O', 'R', 'V', 'S', 'E', 'C'};
constexpr std::size_t kContextHandleOffset = 8;

std::uint8_t flags_byte(const DeviceFacts &facts) {
    return static_cast<std::uint8_t>(
        (facts.status.code_presented ? 1 : 0) | (facts.status.blocked ? 2 : 0) |
        (facts.status.token ? 4 : 0) | (facts.status.tries_count_low ? 8 : 0));
}

// 255 when the device cannot tell (a token).
std::uint8_t tries_byte(const DeviceFacts &facts) {
    if (facts.status.tries_left == device::kTriesUnknown) return 255;
    return static_cast<std::uint8_t>(std::clamp(facts.status.tries_left, 0, 254));
}

// Context, 128 bytes: "CVSC", layout 1, version 2.1, profile (1 short-key,
// 2 long-key), handle (4 bytes, big-endian), tries left, flags (bit 0 code
// presented, bit 1 blocked, bit 2 token, bit 3 PIN count low), zeros.
void write_context(const DeviceFacts &facts, std::uint8_t *context) {
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> bytes{};
    std::memcpy(bytes.data(), kContextMagic.data(), kContextMagic.size());
    bytes[4] = kContextLayout;
    bytes[5] = kVersionMajor;
    bytes[6] = kVersionMinor;
    bytes[7] = device::profile_byte(facts.status.profile);
    const auto handle = static_cast<std::uint32_t>(facts.handle);
    for (std::size_t i = 0; i < 4; ++i)
        bytes[kContextHandleOffset + i] = static_cast<std::uint8_t>(handle >> (24 - 8 * i));
    bytes[12] = tries_byte(facts);
    bytes[13] = flags_byte(facts);
    std::memcpy(context, bytes.data(), bytes.size());
}

// bad_argument unless the context was written by OP_DEV; `handle` gets the
// handle recorded in it.
Code read_context(const std::uint8_t *context, std::int32_t &handle) {
    if (std::memcmp(context, kContextMagic.data(), kContextMagic.size()) != 0 ||
        context[4] != kContextLayout)
        return Code::bad_argument;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | context[kContextHandleOffset + i];
    handle = static_cast<std::int32_t>(value);
    return Code::ok;
}

// Info, 12 bytes: "CORVSEC", version 2.1, profile, tries left, flags.
void write_info(const DeviceFacts &facts, std::uint8_t *info) {
    std::array<std::uint8_t, CORVSEC_INTRO_INFO_SIZE> bytes{};
    std::memcpy(bytes.data(), kInfoMagic.data(), kInfoMagic.size());
    bytes[7] = kVersionMajor;
    bytes[8] = kVersionMinor;
    bytes[9] = device::profile_byte(facts.status.profile);
    bytes[10] = tries_byte(facts);
    bytes[11] = flags_byte(facts);
    std::memcpy(info, bytes.data(), bytes.size());
}

}  // namespace
}  // namespace corvsec::api

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void OP_DEV(uint8_t *status, int32_t name_length, const char *name, int32_t *handle,
            uint8_t *context) {
    // The log is named anew at each open (log.h).
    reread_log_setting();
    run_entry(status, "OP_DEV", {handle}, [&](LogLine &log) {
        log.number("name_length", name_length);
        CORVSEC_TRY(require_pointers({name, handle, context}));
        CORVSEC_TRY(require_length(name_length, 0, CORVSEC_MAX_NAME_LENGTH));
        DeviceFacts facts;
        CORVSEC_TRY(DeviceSession::process().open(
            std::string_view(name, static_cast<std::size_t>(name_length)), facts));
        write_context(facts, context);
        *handle = facts.handle;
        log.number("handle", facts.handle);
        return Code::ok;
    });
}

void D_INTRO(uint8_t *status, uint8_t *info, int32_t *value, uint8_t *context) {
    run_entry(status, "D_INTRO", {value}, [&](LogLine &) {
        CORVSEC_TRY(require_pointers({info, value, context}));
        std::int32_t handle = 0;
        CORVSEC_TRY(read_context(context, handle));
        DeviceFacts facts;
        CORVSEC_TRY(DeviceSession::process().describe(facts));
        if (facts.handle != handle) return Code::device_not_open;
        write_info(facts, info);
        write_context(facts, context);
        *value = facts.status.tries_left;
        return Code::ok;
    });
}

// The interface's code length is the devices' one rule (device::code_size_acceptable).
static_assert(CORVSEC_MAX_CODE_LENGTH == device::kMaxCodeSize);

void V_CODE(uint8_t *status, int32_t code_length, const char *code, int32_t *result) {
    // The result cell gets the tries left whatever the outcome (0 when the
    // device is not open or an argument is refused), so it is not cleared
    // on failure like a length cell.
    if (result != nullptr) *result = 0;
    run_entry(status, "V_CODE", {}, [&](LogLine &log) {
        // The code's length is not logged: it narrows a guess.
        CORVSEC_TRY(require_pointers({code, result}));
        CORVSEC_TRY(require_length(code_length, 1, CORVSEC_MAX_CODE_LENGTH));
        const SecretBytes presented(code, code + code_length);
        int tries_left = 0;
        const Code outcome = DeviceSession::process().present_code(presented, tries_left);
        *result = tries_left;
        log.number("tries_left", tries_left);
        return outcome;
    });
}

void D_RET(uint8_t *status) {
    run_entry(status, "D_RET", {}, [&](LogLine &) { return DeviceSession::process().forget_code(); });
}

void CL_DEV(uint8_t *status, int32_t *handle) {
    run_entry(status, "CL_DEV", {}, [&](LogLine &log) {
        CORVSEC_TRY(require_pointers({handle}));
        log.number("handle", *handle);
        CORVSEC_TRY(DeviceSession::process().close(*handle));
        *handle = 0;
        return Code::ok;
    });
}

}  // extern "C"
