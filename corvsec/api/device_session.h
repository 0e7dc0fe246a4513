// The device of this process: at most one open device (the DISK key store or
// a token), and the access state that goes with it, behind a reader/writer
// gate. Operations on the device pass it shared and run side by side; open,
// close, presenting and forgetting the code pass it alone, after the
// operations in flight and before any new one, so a key in use is never
// wiped under an operation.
#pragma once

#include <cstdint>
#include <memory>
#include "api/session_gate.h"
#include <string_view>

#include "core/code.h"
#include "core/secret.h"
#include "device/device.h"

namespace corvsec::api {

// What the device tells about itself; nothing secret.
struct DeviceFacts {
    std::int32_t handle = 0;
    device::DeviceStatus status;
};

class DeviceSession {
public:
    static DeviceSession &process();

    // Opens the device `name` with the family that takes it
    // (device/family.h): "DISK" is the key store in the store folder; any
    // other name is looked up in the devices file (unknown_device when no
    // entry has it). An open device is closed
    // first (its code forgotten, its keys wiped), so the previous handle no
    // longer names an open device. Handles count opens: 1, 2, ...
    Code open(std::string_view name, DeviceFacts &facts);
    // device_not_open when no device is open or `handle` is not its handle.
    Code close(std::int32_t handle);
    Code describe(DeviceFacts &facts);
    // `tries_left` is set whenever the device is open, also on wrong_code.
    Code present_code(ByteView code, int &tries_left);
    // Forgets the presented code and wipes the unlocked keys.
    Code forget_code();
    // Adds the places the open device protects, as it opened them; none
    // when no device is open.
    void protect(files::ProtectedPlaces &places);

    // Runs body(device), a callable returning a Code, on the open device,
    // beside other operations; device_not_open when closed. The body must not
    // enter the session again.
    template <class Body>
    Code with_device(Body &&body) {
        const SessionGate::Shared pass(gate_);
        if (!device_) return Code::device_not_open;
        return body(*device_);
    }

private:
    Code describe_locked(DeviceFacts &facts);
    void drop_locked();

    SessionGate gate_;
    std::unique_ptr<device::Device> device_;
    std::int32_t handle_ = 0;
    std::int32_t last_handle_ = 0;
};

}  // namespace corvsec::api
