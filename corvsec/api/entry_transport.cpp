// Key transport: fresh DES or triple-DES key material with its IV, handed out
// in clear and in an envelope under a public-key field (D_K2_2, D_K1, D_K1M),
// and envelopes opened with a private key of the store (A_K2, A_K1, A_K1M).
#include <array>

#include "api/arguments.h"
#include "api/boundary.h"
#include "api/device_session.h"
#include "api/outputs.h"
#include "corvsec.h"
#include "crypto/random.h"

namespace corvsec::api {
namespace {

constexpr std::int32_t kDesKeyBytes = 8;

// Key material: `key_bytes` of DES key (parity set, no weak half) followed by
// an 8-byte IV.
Code generate_key_material(std::size_t key_bytes, SecretBytes &material) {
    material.assign(key_bytes + crypto::kIvSize, 0);
    CORVSEC_TRY(crypto::generate_des_key(MutableByteView(material.data(), key_bytes)));
    return crypto::random_bytes(MutableByteView(material.data() + key_bytes, crypto::kIvSize));
}

// Reads the recipient's public-key field, generates fresh key material of
// `key_bytes` key bytes and an IV, and delivers it sealed in an envelope under
// that key. The clear material stays in `material` for the caller's outputs.
Code seal_fresh_material(std::int32_t key_length, const std::uint8_t *public_key,
                         std::size_t key_bytes, std::int32_t *envelope_length,
                         std::uint8_t *envelope, SecretBytes &material) {
    std::shared_ptr<const crypto::RsaKey> recipient;
    CORVSEC_TRY(parse_public_field(key_length, public_key, recipient));
    CORVSEC_TRY(generate_key_material(key_bytes, material));
    Bytes sealed;
    CORVSEC_TRY(crypto::envelope_seal(*recipient, material, sealed));
    return deliver(sealed, CORVSEC_MAX_ENVELOPE_SIZE, envelope, envelope_length);
}

// D_K2_2 and D_K1: DES key and IV, 16 bytes, into key_out.
Code make_des_transport(std::int32_t key_length, const std::uint8_t *public_key,
                        std::int32_t algorithm, std::int32_t key_bytes, std::int32_t iv_bytes,
                        std::uint8_t *key_out, std::int32_t *envelope_length,
                        std::uint8_t *envelope) {
    CORVSEC_TRY(require_pointers({public_key, key_out, envelope_length, envelope}));
    CORVSEC_TRY(require_value(algorithm, CORVSEC_CIPHER_DES));
    CORVSEC_TRY(require_value(key_bytes, kDesKeyBytes));
    CORVSEC_TRY(require_value(iv_bytes, CORVSEC_IV_LENGTH));
    SecretBytes material;
    CORVSEC_TRY(seal_fresh_material(key_length, public_key, kDesKeyBytes, envelope_length, envelope,
                                    material));
    return deliver_exact(material, material.size(), key_out);
}

void des_transport_entry(const char *name, std::uint8_t *status, std::int32_t key_length,
                         const std::uint8_t *public_key, std::int32_t algorithm,
                         std::int32_t key_bytes, std::int32_t iv_bytes, std::uint8_t *key_out,
                         std::int32_t *envelope_length, std::uint8_t *envelope) {
    run_entry(status, name, {envelope_length}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("algorithm", algorithm);
        log.number("key_bytes", key_bytes);
        log.number("iv_bytes", iv_bytes);
        return make_des_transport(key_length, public_key, algorithm, key_bytes, iv_bytes, key_out,
                                  envelope_length, envelope);
    });
}

// What an unwrapping call hands back of an opened envelope.
enum class Unwrapped { whole_block, des_material, triple_des_material };

Code open_envelope(Unwrapped form, std::int32_t number, std::int32_t length,
                   const std::uint8_t *envelope, std::int32_t *output_length,
                   std::uint8_t *output) {
    CORVSEC_TRY(require_pointers({envelope, output_length, output}));
    CORVSEC_TRY(require_length(length, 1, CORVSEC_MAX_ENVELOPE_SIZE));
    CORVSEC_TRY(require_key_number(number));
    SecretBytes block;
    SecretBytes material;
    CORVSEC_TRY(DeviceSession::process().with_device([&](device::Device &device) {
        return device.open_envelope(number, caller_bytes(envelope, length), block, material);
    }));
    switch (form) {
        case Unwrapped::whole_block:
            return deliver(block, CORVSEC_MAX_ENVELOPE_SIZE, output, output_length);
        case Unwrapped::des_material:
            if (material.size() != kDesKeyBytes + crypto::kIvSize) return Code::bad_format;
            return deliver(material, material.size(), output, output_length);
        case Unwrapped::triple_des_material:
            if (material.size() != 2 * kDesKeyBytes + crypto::kIvSize) return Code::bad_format;
            return deliver(material, material.size(), output, output_length);
    }
    return Code::internal_error;
}

void unwrap_entry(const char *name, Unwrapped form, std::uint8_t *status, std::int32_t number,
                  std::int32_t length, const std::uint8_t *envelope, std::int32_t *output_length,
                  std::uint8_t *output) {
    run_entry(status, name, {output_length}, [&](LogLine &log) {
        log.number("number", number);
        log.number("length", length);
        return open_envelope(form, number, length, envelope, output_length, output);
    });
}

}  // namespace
}  // namespace corvsec::api

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void D_K2_2(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
            int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length,
            uint8_t *envelope) {
    des_transport_entry("D_K2_2", status, key_length, public_key, algorithm, key_bytes, iv_bytes,
                        key_out, envelope_length, envelope);
}

void D_K1(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
          int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length,
          uint8_t *envelope) {
    des_transport_entry("D_K1", status, key_length, public_key, algorithm, key_bytes, iv_bytes,
                        key_out, envelope_length, envelope);
}

void D_K1M(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
           int32_t k11_bytes, int32_t k12_bytes, int32_t iv_bytes, uint8_t *k11_out,
           uint8_t *k12_out, uint8_t *iv_out, int32_t *envelope_length, uint8_t *envelope) {
    run_entry(status, "D_K1M", {envelope_length}, [&](LogLine &log) {
        log.number("key_length", key_length);
        log.number("algorithm", algorithm);
        log.number("k11_bytes", k11_bytes);
        log.number("k12_bytes", k12_bytes);
        log.number("iv_bytes", iv_bytes);
        CORVSEC_TRY(require_pointers({public_key, k11_out, k12_out, iv_out, envelope_length,
                                      envelope}));
        CORVSEC_TRY(require_value(algorithm, CORVSEC_CIPHER_TRIPLE_DES));
        CORVSEC_TRY(require_value(k11_bytes, kDesKeyBytes));
        CORVSEC_TRY(require_value(k12_bytes, kDesKeyBytes));
        CORVSEC_TRY(require_value(iv_bytes, CORVSEC_IV_LENGTH));
        // K11 and K12 come from one two-key generation, so the halves differ.
        SecretBytes material;
        CORVSEC_TRY(seal_fresh_material(key_length, public_key, 2 * kDesKeyBytes, envelope_length,
                                        envelope, material));
        const ByteView all(material);
        CORVSEC_TRY(deliver_exact(all.subspan(0, kDesKeyBytes), kDesKeyBytes, k11_out));
        CORVSEC_TRY(deliver_exact(all.subspan(kDesKeyBytes, kDesKeyBytes), kDesKeyBytes, k12_out));
        return deliver_exact(all.subspan(2 * kDesKeyBytes, crypto::kIvSize), crypto::kIvSize,
                             iv_out);
    });
}

void A_K2(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
          int32_t *output_length, uint8_t *output) {
    unwrap_entry("A_K2", Unwrapped::whole_block, status, number, length, envelope, output_length,
                 output);
}

void A_K1(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
          int32_t *output_length, uint8_t *output) {
    unwrap_entry("A_K1", Unwrapped::des_material, status, number, length, envelope,
                 output_length, output);
}

void A_K1M(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
           int32_t *output_length, uint8_t *output) {
    unwrap_entry("A_K1M", Unwrapped::triple_des_material, status, number, length, envelope,
                 output_length, output);
}

}  // extern "C"
