// Accreditations: L_ACCR reads one from the device, D_ACCR checks one
// against the device's authority.
#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "api/outputs.h"
#include "corvsec.h"

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void L_ACCR(uint8_t *status, int32_t number, int32_t *length, uint8_t *accreditation) {
    run_entry(status, "L_ACCR", {length}, [&](LogLine &log) {
        log.number("number", number);
        CORVSEC_TRY(require_pointers({length, accreditation}));
        // This check comes before the device is entered, so a refused number gives the same error
        // whether or not a device is open.
        CORVSEC_TRY(require_key_number(number));
        Bytes bytes;
        // The device fills a local buffer under the shared pass. The copy to the caller follows
        // once the pass is released, so a failed read never reaches deliver.
        CORVSEC_TRY(DeviceSession::process().with_device(
            [&](device::Device &device) { return device.accreditation(number, bytes); }));
        return deliver(bytes, CORVSEC_MAX_ACCREDITATION_SIZE, accreditation, length);
    });
}

void D_ACCR(uint8_t *status, int32_t length, const uint8_t *accreditation) {
    run_entry(status, "D_ACCR", {}, [&](LogLine &log) {
        log.number("length", length);
        CORVSEC_TRY(require_pointers({accreditation}));
        // Zero is within the range, so judging an empty accreditation is left to the device.
        CORVSEC_TRY(require_length(length, 0, CORVSEC_MAX_ACCREDITATION_SIZE));
        return DeviceSession::process().with_device([&](device::Device &device) {
            return device.check_accreditation(caller_bytes(accreditation, length));
        });
    });
}

}  // extern "C"
