// Challenge authentication: D_AUTH with a device key, DV_AUTH checking an
// authenticator under a caller's public-key field.
#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "api/outputs.h"
#include "corvsec.h"

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void D_AUTH(uint8_t *status, int32_t number, int32_t length, const uint8_t *challenge,
            int32_t *authenticator_length, uint8_t *authenticator) {
    run_entry(status, "D_AUTH", {authenticator_length}, [&](LogLine &log) {
        log.number("number", number);
        log.number("length", length);
        // The pointers are checked before the lengths, so challenge has to pass even when length
        // is 0.
        CORVSEC_TRY(require_pointers({challenge, authenticator_length, authenticator}));
        CORVSEC_TRY(require_length(length, 0, CORVSEC_MAX_MESSAGE_SIZE));
        CORVSEC_TRY(require_key_number(number));
        Bytes made;
        // The shared pass lasts until authenticate returns, so a concurrent close or D_RET waits
        // for the key operation to end. The result lands in made and is delivered after the pass
        // is released.
        CORVSEC_TRY(DeviceSession::process().with_device([&](device::Device &device) {
            return device.authenticate(number, caller_bytes(challenge, length), made);
        }));
        return deliver(made, CORVSEC_MAX_AUTHENTICATOR_SIZE, authenticator, authenticator_length);
    });
}

// Works entirely from the caller's key field and never enters the device session, so it needs no
// open device. The verdict is the returned code itself, which is why no output cell is named to
// run_entry.
void DV_AUTH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t challenge_length,
             const uint8_t *challenge, int32_t authenticator_length,
             const uint8_t *authenticator) {
    run_entry(status, "DV_AUTH", {}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("challenge_length", challenge_length);
        log.number("authenticator_length", authenticator_length);
        CORVSEC_TRY(require_pointers({key, challenge, authenticator}));
        CORVSEC_TRY(require_length(challenge_length, 0, CORVSEC_MAX_MESSAGE_SIZE));
        // An authenticator needs at least one byte, whereas the challenge above may be empty.
        CORVSEC_TRY(require_length(authenticator_length, 1, CORVSEC_MAX_AUTHENTICATOR_SIZE));
        std::shared_ptr<const crypto::RsaKey> public_key;
        CORVSEC_TRY(parse_public_field(key_length, key, public_key));
        return crypto::verify_authenticator(*public_key, caller_bytes(challenge, challenge_length),
                                            caller_bytes(authenticator, authenticator_length));
    });
}

}  // extern "C"
