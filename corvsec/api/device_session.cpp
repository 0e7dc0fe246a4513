/*
 * Holds the process's single device slot and moves it between open and closed. An open empties the
 * slot, fills it from the device families and issues a handle, and a close must quote that handle.
 * The helpers ending in _locked take no gate themselves, so they may run only inside a pass their
 * caller already holds.
 */
#include "api/device_session.h"

#include <limits>

#include "device/family.h"
#include "files/locations.h"

namespace corvsec::api {

// Never destroyed: a device still open when the process exits is left to the
// exit itself. Closing a token from an exit handler would call its module
// after the module's own static objects are gone, which crashes some.
DeviceSession &DeviceSession::process() {
    static DeviceSession &session = *new DeviceSession;
    return session;
}

void DeviceSession::drop_locked() {
    if (device_) device_->forget_code();
    device_.reset();
    handle_ = 0;
}

Code DeviceSession::describe_locked(DeviceFacts &facts) {
    if (!device_) return Code::device_not_open;
    CORVSEC_TRY(device_->status(facts.status));
    facts.handle = handle_;
    return Code::ok;
}

Code DeviceSession::open(std::string_view name, DeviceFacts &facts) {
    const SessionGate::Exclusive pass(gate_);
    // The old device goes before the new one is tried, so a failed open leaves no device open at
    // all.
    drop_locked();
    std::unique_ptr<device::Device> opened;
    CORVSEC_TRY(device::open_device(device::device_families(), name, files::locations(), opened));
    device_ = std::move(opened);
    // After 2147483647 the count restarts at 1, which keeps 0 free to mean closed. drop_locked
    // leaves last_handle_ alone, so reopening after handle 1 gives 2 and a late close(1) is
    // refused.
    last_handle_ = last_handle_ == std::numeric_limits<std::int32_t>::max() ? 1 : last_handle_ + 1;
    handle_ = last_handle_;
    // A device that cannot report its status is not kept, though its handle number stays used up.
    if (const Code code = describe_locked(facts); code != Code::ok) {
        drop_locked();
        return code;
    }
    return Code::ok;
}

Code DeviceSession::close(std::int32_t handle) {
    const SessionGate::Exclusive pass(gate_);
    if (!device_ || handle != handle_) return Code::device_not_open;
    drop_locked();
    return Code::ok;
}

Code DeviceSession::describe(DeviceFacts &facts) {
    const SessionGate::Shared pass(gate_);
    return describe_locked(facts);
}

Code DeviceSession::present_code(ByteView code, int &tries_left) {
    const SessionGate::Exclusive pass(gate_);
    tries_left = 0;
    if (!device_) return Code::device_not_open;
    return device_->present_code(code, tries_left);
}

Code DeviceSession::forget_code() {
    const SessionGate::Exclusive pass(gate_);
    if (!device_) return Code::device_not_open;
    device_->forget_code();
    return Code::ok;
}

void DeviceSession::protect(files::ProtectedPlaces &places) {
    const SessionGate::Shared pass(gate_);
    if (device_) device_->protect(places);
}

}  // namespace corvsec::api
