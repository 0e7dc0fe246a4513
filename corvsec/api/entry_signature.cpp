// Signatures: D_SIGN with a device key, V_SIGN checking one under a
// caller's public-key field, and D_CPDECIPH, the public-key decipher of a
// signature block.
#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "api/outputs.h"
#include "corvsec.h"

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void D_SIGN(uint8_t *status, int32_t number, int32_t length, const uint8_t *data,
            int32_t *signature_length, uint8_t *signature) {
    run_entry(status, "D_SIGN", {signature_length}, [&](LogLine &log) {
        log.number("number", number);
        log.number("length", length);
        CORVSEC_TRY(require_pointers({data, signature_length, signature}));
        CORVSEC_TRY(require_length(length, 0, CORVSEC_MAX_MESSAGE_SIZE));
        CORVSEC_TRY(require_key_number(number));
        Bytes made;
        CORVSEC_TRY(DeviceSession::process().with_device([&](device::Device &device) {
            return device.sign(number, caller_bytes(data, length), made);
        }));
        return deliver(made, CORVSEC_MAX_SIGNATURE_SIZE, signature, signature_length);
    });
}

void V_SIGN(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t data_length,
            const uint8_t *data, int32_t signature_length, const uint8_t *signature,
            int32_t *output_length, uint8_t *output) {
    run_entry(status, "V_SIGN", {output_length}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("data_length", data_length);
        log.number("signature_length", signature_length);
        CORVSEC_TRY(require_pointers({key, data, signature, output_length, output}));
        CORVSEC_TRY(require_length(data_length, 0, CORVSEC_MAX_MESSAGE_SIZE));
        CORVSEC_TRY(require_length(signature_length, 1, CORVSEC_MAX_SIGNATURE_SIZE));
        std::shared_ptr<const crypto::RsaKey> public_key;
        CORVSEC_TRY(parse_public_field(key_length, key, public_key));
        Bytes recovered;
        CORVSEC_TRY(crypto::verify(*public_key, caller_bytes(data, data_length),
                                   caller_bytes(signature, signature_length), recovered));
        return deliver(recovered, CORVSEC_MAX_RECOVERED_SIZE, output, output_length);
    });
}

void D_CPDECIPH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t length,
                const uint8_t *input, int32_t *output_length, uint8_t *output) {
    run_entry(status, "D_CPDECIPH", {output_length}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("length", length);
        CORVSEC_TRY(require_pointers({key, input, output_length, output}));
        CORVSEC_TRY(require_length(length, 1, CORVSEC_MAX_BLOCK_SIZE));
        std::shared_ptr<const crypto::RsaKey> public_key;
        CORVSEC_TRY(parse_public_field(key_length, key, public_key));
        if (static_cast<std::size_t>(length) != public_key->modulus_size())
            return Code::bad_format;
        Bytes block;
        CORVSEC_TRY(crypto::public_raw(*public_key, caller_bytes(input, length), block));
        return deliver(block, CORVSEC_MAX_BLOCK_SIZE, output, output_length);
    });
}

}  // extern "C"
