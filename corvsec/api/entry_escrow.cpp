// Key escrow: L_CLESEQ reads the escrow information and key; D_DEPOT makes a
// deposit of a record under an escrow key; D_EXDEPOT tests a deposit against
// its record.
#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "api/outputs.h"
#include "corvsec.h"

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void L_CLESEQ(uint8_t *status, uint8_t *info, int32_t *key_length, uint8_t *escrow_key) {
    run_entry(status, "L_CLESEQ", {key_length}, [&](LogLine &) {
        CORVSEC_TRY(require_pointers({info, key_length, escrow_key}));
        Bytes info_bytes;
        Bytes field;
        // Both reads share one pass, so the information and the key come from the same open
        // device. With two separate passes, another thread could open a different device in
        // between and the pair would not match.
        CORVSEC_TRY(DeviceSession::process().with_device([&](device::Device &device) {
            CORVSEC_TRY(device.escrow_info(info_bytes));
            return device.escrow_public_field(field);
        }));
        // Both sizes are checked before either copy, so a key field of the wrong size does not
        // leave the caller with new information beside an old key.
        if (info_bytes.size() != CORVSEC_ESCROW_INFO_SIZE || field.size() != CORVSEC_ESCROW_KEY_SIZE)
            return Code::internal_error;
        CORVSEC_TRY(deliver_exact(info_bytes, CORVSEC_ESCROW_INFO_SIZE, info));
        return deliver(field, CORVSEC_ESCROW_KEY_SIZE, escrow_key, key_length);
    });
}

// Needs no open device, since the escrow key comes from the caller, for instance as L_CLESEQ
// delivered it.
void D_DEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key,
             int32_t record_length, const uint8_t *record, int32_t *deposit_length,
             uint8_t *deposit) {
    run_entry(status, "D_DEPOT", {deposit_length}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("record_length", record_length);
        CORVSEC_TRY(require_pointers({escrow_key, record, deposit_length, deposit}));
        CORVSEC_TRY(require_length(record_length, 0, CORVSEC_MAX_RECORD_SIZE));
        std::shared_ptr<const crypto::RsaKey> public_key;
        CORVSEC_TRY(parse_public_field(key_length, escrow_key, public_key));
        Bytes made;
        // The deposit is built in a local buffer, so a failure while making it leaves the caller's
        // deposit area unwritten.
        CORVSEC_TRY(crypto::deposit_make(*public_key, caller_bytes(record, record_length), made));
        return deliver(made, CORVSEC_MAX_DEPOSIT_SIZE, deposit, deposit_length);
    });
}

void D_EXDEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key,
               int32_t record_length, const uint8_t *record, int32_t deposit_length,
               const uint8_t *deposit) {
    run_entry(status, "D_EXDEPOT", {}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("record_length", record_length);
        log.number("deposit_length", deposit_length);
        CORVSEC_TRY(require_pointers({escrow_key, record, deposit}));
        CORVSEC_TRY(require_length(record_length, 0, CORVSEC_MAX_RECORD_SIZE));
        // An empty deposit is refused here, before the key is parsed, while an empty record is
        // allowed, as it is when a deposit is made.
        CORVSEC_TRY(require_length(deposit_length, 1, CORVSEC_MAX_DEPOSIT_SIZE));
        std::shared_ptr<const crypto::RsaKey> public_key;
        CORVSEC_TRY(parse_public_field(key_length, escrow_key, public_key));
        // The outcome of the comparison is the call's status, with nothing else handed back.
        return crypto::deposit_matches(*public_key, caller_bytes(record, record_length),
                                       caller_bytes(deposit, deposit_length));
    });
}

}  // extern "C"
