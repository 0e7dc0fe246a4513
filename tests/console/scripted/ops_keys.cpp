// Accreditation, signature round-trip and key transport operations of the
// scripted library.
#include <algorithm>
#include <cstring>

#include "corvsec.h"
#include "state.h"

using namespace scripted;

namespace {

constexpr int32_t short_accreditation_length = 168;
constexpr int32_t long_accreditation_length = 298;
constexpr size_t accreditation_size = 298;  // bytes written whatever length is reported
constexpr int32_t envelope_room = 640;

int32_t signature_size() { return scenario().long_profile ? 128 : 64; }

void put(void *to, const toy::bytes &bytes)
{
    if (to != nullptr && !bytes.empty())
        memcpy(to, bytes.data(), bytes.size());
}

toy::bytes accreditation(int32_t number)
{
    toy::bytes bytes = toy::stream(toy::field_seed + 0x80 + static_cast<uint64_t>(number),
                                   accreditation_size);
    memcpy(bytes.data(), "ACCR", 4);
    bytes[4] = static_cast<uint8_t>(number);
    const toy::bytes field = accreditation_field(number);
    std::copy(field.begin(), field.end(), bytes.begin() + toy::field_offset);
    return bytes;
}

// D_K2_2 and D_K1: key material of key_bytes + iv_bytes, in clear and in an
// envelope as long as the public-key field.
void generate(Op op, uint64_t seed, toy::bytes Produced::*material, uint8_t *status,
              int32_t key_length, const uint8_t *public_key, int32_t algorithm, int32_t key_bytes,
              int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length, uint8_t *envelope)
{
    const Call call = begin_call(op);
    LogLine(call).number("key_length", key_length).word("key", key_origin(public_key, key_length))
        .number("algorithm", algorithm).number("key_bytes", key_bytes)
        .number("iv_bytes", iv_bytes).emit();
    if (!call.acts())
        return end_call(call, status, 0);
    const int32_t size = key_bytes + iv_bytes;
    if (key_bytes < 0 || iv_bytes < 0 || size < 1 || size > 64 || key_length < 1 ||
        key_length > envelope_room)
        return end_call(call, status, code_bad_argument);
    Produced &p = produced();
    p.*material = toy::stream(seed + static_cast<uint64_t>(call.number), static_cast<size_t>(size));
    put(key_out, p.*material);
    p.envelope = toy::stream(toy::fnv1a((p.*material).data(), (p.*material).size()),
                             static_cast<size_t>(key_length));
    p.envelope_origin = op_name(op);
    put(envelope, p.envelope);
    store_length(call, envelope_length, key_length);
    end_call(call, status, 0);
}

// A_K2, A_K1, A_K1M: the material of the last generation, placed where the
// console looks for it.
void unwrap(Op op, const toy::bytes &material, uint8_t *status, int32_t number, int32_t length,
            const uint8_t *envelope, int32_t *output_length, uint8_t *output)
{
    const Call call = begin_call(op);
    const Produced &p = produced();
    LogLine(call).number("number", number).number("length", length)
        .word("envelope", same_as(p.envelope, envelope, length, p.envelope_origin)).emit();
    if (!call.acts())
        return end_call(call, status, 0);
    toy::bytes out = material;
    if (op == Op::A_K2) {
        // A block of `length` bytes ending in the material.
        if (length < static_cast<int32_t>(material.size()) || length > envelope_room)
            return end_call(call, status, code_bad_argument);
        out.assign(static_cast<size_t>(length) - material.size(), 0x00);
        out.insert(out.end(), material.begin(), material.end());
    }
    if (call.behaviour.mismatch && !out.empty()) {
        // K2 and K11K12IV: the last byte differs; K1: the first.
        uint8_t &changed = op == Op::A_K1 ? out.front() : out.back();
        changed ^= 0x01;
    }
    put(output, out);
    store_length(call, output_length, static_cast<int32_t>(out.size()));
    end_call(call, status, 0);
}

}  // namespace

extern "C" {

void CORVSEC_CALL L_ACCR(uint8_t *status, int32_t number, int32_t *length, uint8_t *accreditation_out)
{
    guarded([&] {
        const Call call = begin_call(Op::L_ACCR);
        LogLine(call).number("number", number).emit();
        if (call.acts()) {
            produced().accreditation = accreditation(number);
            put(accreditation_out, produced().accreditation);
            store_length(call, length, scenario().long_profile ? long_accreditation_length
                                                               : short_accreditation_length);
        }
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_ACCR(uint8_t *status, int32_t length, const uint8_t *accreditation_in)
{
    guarded([&] {
        const Call call = begin_call(Op::D_ACCR);
        LogLine(call).number("length", length)
            .word("accreditation", same_as(produced().accreditation, accreditation_in,
                                           std::min<int32_t>(length, accreditation_size), "L_ACCR"))
            .emit();
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_SIGN(uint8_t *status, int32_t number, int32_t length, const uint8_t *data,
                         int32_t *signature_length, uint8_t *signature)
{
    guarded([&] {
        const Call call = begin_call(Op::D_SIGN);
        LogLine(call).number("number", number).number("length", length)
            .word("data", data_origin(data, length)).emit();
        if (!call.acts())
            return end_call(call, status, 0);
        if (length < 0 || length > 4096 || (length > 0 && data == nullptr))
            return end_call(call, status, code_bad_argument);
        const uint64_t seed = toy::fnv1a(data, static_cast<size_t>(length)) + static_cast<uint64_t>(number);
        produced().signature = toy::stream(seed, static_cast<size_t>(signature_size()));
        put(signature, produced().signature);
        store_length(call, signature_length, signature_size());
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_CPDECIPH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t length,
                             const uint8_t *input, int32_t *output_length, uint8_t *output)
{
    guarded([&] {
        const Call call = begin_call(Op::D_CPDECIPH);
        LogLine(call).number("key_length", key_length).word("key", key_origin(key, key_length))
            .number("length", length)
            .word("input", same_as(produced().signature, input, length, "D_SIGN")).emit();
        if (!call.acts())
            return end_call(call, status, 0);
        // The block of a public-key field: its length less a 2-byte (short
        // keys) or 4-byte (long keys) header; the signed bytes end it.
        const int32_t block = key_length - (key_length <= 66 ? 2 : 4);
        if (block < 1 || block > 192)
            return end_call(call, status, code_bad_argument);
        const int32_t index = call.behaviour.at.value_or(block - 1);
        toy::bytes out(static_cast<size_t>(std::max(block, index + 1)), 0x00);
        if (!call.behaviour.mismatch)
            out[static_cast<size_t>(index)] = 0xEA;
        put(output, out);
        store_length(call, output_length, block);
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_K2_2(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
                         int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length,
                         uint8_t *envelope)
{
    guarded([&] {
        generate(Op::D_K2_2, toy::k2_seed, &Produced::k2, status, key_length, public_key,
                 algorithm, key_bytes, iv_bytes, key_out, envelope_length, envelope);
    });
}

void CORVSEC_CALL D_K1(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
                       int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length,
                       uint8_t *envelope)
{
    guarded([&] {
        generate(Op::D_K1, toy::k1_seed, &Produced::k1, status, key_length, public_key,
                 algorithm, key_bytes, iv_bytes, key_out, envelope_length, envelope);
    });
}

void CORVSEC_CALL D_K1M(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm,
                        int32_t k11_bytes, int32_t k12_bytes, int32_t iv_bytes, uint8_t *k11_out,
                        uint8_t *k12_out, uint8_t *iv_out, int32_t *envelope_length, uint8_t *envelope)
{
    guarded([&] {
        const Call call = begin_call(Op::D_K1M);
        LogLine(call).number("key_length", key_length).word("key", key_origin(public_key, key_length))
            .number("algorithm", algorithm).number("k11_bytes", k11_bytes)
            .number("k12_bytes", k12_bytes).number("iv_bytes", iv_bytes).emit();
        if (!call.acts())
            return end_call(call, status, 0);
        const int32_t size = k11_bytes + k12_bytes + iv_bytes;
        if (k11_bytes < 0 || k12_bytes < 0 || iv_bytes < 0 || size < 1 || size > 64 ||
            key_length < 1 || key_length > envelope_room)
            return end_call(call, status, code_bad_argument);
        Produced &p = produced();
        p.k1m = toy::stream(toy::k1m_seed + static_cast<uint64_t>(call.number), static_cast<size_t>(size));
        const auto part = [&](int32_t from, int32_t count) {
            return toy::bytes(p.k1m.begin() + from, p.k1m.begin() + from + count);
        };
        put(k11_out, part(0, k11_bytes));
        put(k12_out, part(k11_bytes, k12_bytes));
        put(iv_out, part(k11_bytes + k12_bytes, iv_bytes));
        p.envelope = toy::stream(toy::fnv1a(p.k1m.data(), p.k1m.size()), static_cast<size_t>(key_length));
        p.envelope_origin = "D_K1M";
        put(envelope, p.envelope);
        store_length(call, envelope_length, key_length);
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL A_K2(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
                       int32_t *output_length, uint8_t *output)
{
    guarded([&] { unwrap(Op::A_K2, produced().k2, status, number, length, envelope, output_length, output); });
}

void CORVSEC_CALL A_K1(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
                       int32_t *output_length, uint8_t *output)
{
    guarded([&] { unwrap(Op::A_K1, produced().k1, status, number, length, envelope, output_length, output); });
}

void CORVSEC_CALL A_K1M(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope,
                        int32_t *output_length, uint8_t *output)
{
    guarded([&] { unwrap(Op::A_K1M, produced().k1m, status, number, length, envelope, output_length, output); });
}

}  // extern "C"
