// Random bytes, authentication, signature verification, key escrow,
// enciphering and sealing operations of the scripted library.
#include <cstring>
#include <string>

#include "corvsec.h"
#include "state.h"

using namespace scripted;

namespace {

constexpr int32_t authenticator_size = 20;
constexpr int32_t verify_output_size = 20;
constexpr int32_t escrow_key_size = 64;
constexpr std::string_view escrow_label = "NOM DU FICHIER+HORODATAGE+TYPE";

void put(void *to, const toy::bytes &bytes)
{
    if (to != nullptr && !bytes.empty())
        memcpy(to, bytes.data(), bytes.size());
}

bool readable(const void *address, int32_t length, int32_t limit)
{
    return length >= 0 && length <= limit && (length == 0 || address != nullptr);
}

// "D_K1+label" when the record is that call's key material followed by the
// escrow label and nothing more.
std::string record_origin(const uint8_t *record, int32_t length)
{
    const Produced &p = produced();
    const struct { const toy::bytes &bytes; const char *name; } known[] = {
        {p.k1, "D_K1"}, {p.k1m, "D_K1M"}, {p.k2, "D_K2_2"}};
    for (const auto &k : known) {
        const size_t size = k.bytes.size();
        if (record == nullptr || size == 0 || static_cast<size_t>(length) != size + escrow_label.size())
            continue;
        if (memcmp(record, k.bytes.data(), size) == 0 &&
            memcmp(record + size, escrow_label.data(), escrow_label.size()) == 0)
            return std::string(k.name) + "+label";
    }
    return "other";
}

// The log words of a data descriptor: its numbers, and the path text of a file.
void describe(LogLine &line, const char *side, int32_t name_length, int32_t location,
              const void *address)
{
    const std::string prefix(side);
    line.number((prefix + "_name_length").c_str(), name_length)
        .number((prefix + "_location").c_str(), location);
    if (location == CORVSEC_LOCATION_FILE)
        line.text((prefix + "_path").c_str(), address, name_length);
}

enum class Direction { encipher, decipher };

void cipher_call(Op op, Direction direction, uint8_t *status, int32_t algorithm, int32_t mode,
                 int32_t key_length, int32_t iv_length, const uint8_t *key, int32_t in_length,
                 int32_t in_name_length, int32_t in_location, const void *in_address,
                 int32_t *out_length, int32_t out_name_length, int32_t out_location,
                 void *out_address)
{
    const Call call = begin_call(op);
    const int32_t key_size = key_length + iv_length;
    LogLine line(call);
    line.number("algorithm", algorithm).number("mode", mode).number("key_length", key_length)
        .number("iv_length", iv_length).word("key", material_origin(key, key_size))
        .number("in_length", in_length);
    describe(line, "in", in_name_length, in_location, in_address);
    describe(line, "out", out_name_length, out_location, out_address);
    line.emit();
    if (!call.acts())
        return end_call(call, status, 0);
    if (key_length < 0 || iv_length < 0 || key_size < 1 || key_size > 64 || key == nullptr)
        return end_call(call, status, code_bad_argument);
    uint8_t code = 0;
    const std::optional<toy::bytes> in = read_input(in_length, in_name_length, in_location, in_address, code);
    if (!in)
        return end_call(call, status, code);
    const size_t size = static_cast<size_t>(key_size);
    std::optional<toy::bytes> out = direction == Direction::encipher
        ? toy::encipher(key, size, in->data(), in->size())
        : toy::decipher(key, size, in->data(), in->size());
    if (!out)
        return end_call(call, status, code_bad_argument);
    if (call.behaviour.mismatch && !out->empty()) {
        // Enciphering spoils the first byte, deciphering the last plaintext byte.
        uint8_t &changed = direction == Direction::encipher ? out->front() : out->back();
        changed ^= 0x01;
    }
    if (!write_output(*out, out_name_length, out_location, out_address, code))
        return end_call(call, status, code);
    store_length(call, out_length, static_cast<int32_t>(out->size()));
    end_call(call, status, 0);
}

}  // namespace

extern "C" {

void CORVSEC_CALL D_ALEA(uint8_t *status, int32_t count, uint8_t *output)
{
    guarded([&] {
        const Call call = begin_call(Op::D_ALEA);
        LogLine(call).number("count", count).emit();
        if (!call.acts())
            return end_call(call, status, 0);
        if (count < 0 || count > 4096)
            return end_call(call, status, code_bad_argument);
        produced().alea = toy::stream(toy::alea_seed + static_cast<uint64_t>(call.number),
                                      static_cast<size_t>(count));
        put(output, produced().alea);
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_AUTH(uint8_t *status, int32_t number, int32_t length, const uint8_t *challenge,
                         int32_t *authenticator_length, uint8_t *authenticator)
{
    guarded([&] {
        const Call call = begin_call(Op::D_AUTH);
        LogLine(call).number("number", number).number("length", length)
            .word("challenge", data_origin(challenge, length)).emit();
        if (!call.acts())
            return end_call(call, status, 0);
        if (!readable(challenge, length, 4096))
            return end_call(call, status, code_bad_argument);
        const uint64_t seed = toy::fnv1a(challenge, static_cast<size_t>(length)) + static_cast<uint64_t>(number);
        produced().authenticator = toy::stream(seed, authenticator_size);
        put(authenticator, produced().authenticator);
        store_length(call, authenticator_length, authenticator_size);
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL DV_AUTH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t challenge_length,
                          const uint8_t *challenge, int32_t authenticator_length, const uint8_t *authenticator)
{
    guarded([&] {
        const Call call = begin_call(Op::DV_AUTH);
        LogLine(call).number("key_length", key_length).word("key", key_origin(key, key_length))
            .number("challenge_length", challenge_length)
            .word("challenge", data_origin(challenge, challenge_length))
            .number("authenticator_length", authenticator_length)
            .word("authenticator", same_as(produced().authenticator, authenticator,
                                           authenticator_length, "D_AUTH"))
            .emit();
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL V_SIGN(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t data_length,
                         const uint8_t *data, int32_t signature_length, const uint8_t *signature,
                         int32_t *output_length, uint8_t *output)
{
    guarded([&] {
        const Call call = begin_call(Op::V_SIGN);
        LogLine(call).number("key_length", key_length).word("key", key_origin(key, key_length))
            .number("data_length", data_length).word("data", data_origin(data, data_length))
            .number("signature_length", signature_length)
            .word("signature", same_as(produced().signature, signature, signature_length, "D_SIGN"))
            .emit();
        if (call.acts()) {
            put(output, toy::bytes(verify_output_size, 0x56));
            store_length(call, output_length, verify_output_size);
        }
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL L_CLESEQ(uint8_t *status, uint8_t *info, int32_t *key_length, uint8_t *escrow_key)
{
    guarded([&] {
        const Call call = begin_call(Op::L_CLESEQ);
        LogLine(call).emit();
        if (call.acts()) {
            put(info, toy::bytes(24, 0x49));
            produced().escrow_key = toy::stream(toy::escrow_key_seed, escrow_key_size);
            put(escrow_key, produced().escrow_key);
            store_length(call, key_length, escrow_key_size);
        }
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_DEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key, int32_t record_length,
                          const uint8_t *record, int32_t *deposit_length, uint8_t *deposit)
{
    guarded([&] {
        const Call call = begin_call(Op::D_DEPOT);
        LogLine(call).number("key_length", key_length)
            .word("escrow_key", same_as(produced().escrow_key, escrow_key, key_length, "L_CLESEQ"))
            .number("record_length", record_length).word("record", record_origin(record, record_length))
            .emit();
        if (!call.acts())
            return end_call(call, status, 0);
        if (!readable(escrow_key, key_length, 132) || key_length == 0 ||
            !readable(record, record_length, 120))
            return end_call(call, status, code_bad_argument);
        produced().deposit = toy::encipher(escrow_key, static_cast<size_t>(key_length), record,
                                           static_cast<size_t>(record_length));
        put(deposit, produced().deposit);
        store_length(call, deposit_length, static_cast<int32_t>(produced().deposit.size()));
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_EXDEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key,
                            int32_t record_length, const uint8_t *record, int32_t deposit_length,
                            const uint8_t *deposit)
{
    guarded([&] {
        const Call call = begin_call(Op::D_EXDEPOT);
        LogLine(call).number("key_length", key_length)
            .word("escrow_key", same_as(produced().escrow_key, escrow_key, key_length, "L_CLESEQ"))
            .number("record_length", record_length).word("record", record_origin(record, record_length))
            .number("deposit_length", deposit_length)
            .word("deposit", same_as(produced().deposit, deposit, deposit_length, "D_DEPOT"))
            .emit();
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_CHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
                         int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
                         int32_t in_location, const void *in_address, int32_t *out_length,
                         int32_t out_name_length, int32_t out_location, void *out_address)
{
    guarded([&] {
        cipher_call(Op::D_CHIF, Direction::encipher, status, algorithm, mode, key_length,
                    iv_length, key, in_length, in_name_length, in_location, in_address,
                    out_length, out_name_length, out_location, out_address);
    });
}

void CORVSEC_CALL D_DECHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
                           int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
                           int32_t in_location, const void *in_address, int32_t *out_length,
                           int32_t out_name_length, int32_t out_location, void *out_address)
{
    guarded([&] {
        cipher_call(Op::D_DECHIF, Direction::decipher, status, algorithm, mode, key_length,
                    iv_length, key, in_length, in_name_length, in_location, in_address,
                    out_length, out_name_length, out_location, out_address);
    });
}

void CORVSEC_CALL D_SCEL(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
                         int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
                         int32_t in_location, const void *in_address, int32_t *seal_length, uint8_t *seal)
{
    guarded([&] {
        const Call call = begin_call(Op::D_SCEL);
        const int32_t key_size = key_length + iv_length;
        LogLine line(call);
        line.number("algorithm", algorithm).number("mode", mode).number("key_length", key_length)
            .number("iv_length", iv_length).word("key", material_origin(key, key_size))
            .number("in_length", in_length);
        describe(line, "in", in_name_length, in_location, in_address);
        line.emit();
        if (!call.acts())
            return end_call(call, status, 0);
        if (key_length < 0 || iv_length < 0 || key_size < 1 || key_size > 64 || key == nullptr)
            return end_call(call, status, code_bad_argument);
        uint8_t code = 0;
        const std::optional<toy::bytes> in =
            read_input(in_length, in_name_length, in_location, in_address, code);
        if (!in)
            return end_call(call, status, code);
        toy::bytes value = toy::seal(key, static_cast<size_t>(key_size), in->data(), in->size());
        if (call.behaviour.mismatch)
            value.back() ^= 0x01;
        put(seal, value);
        store_length(call, seal_length, static_cast<int32_t>(value.size()));
        end_call(call, status, 0);
    });
}

}  // extern "C"
