// Device access and hash operations of the scripted library.
#define OPENSSL_SUPPRESS_DEPRECATED  // DES_ecb_encrypt: the block cipher under MDC-2
#include <openssl/des.h>
#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>
#include <memory>

#include "corvsec.h"
#include "state.h"

using namespace scripted;

namespace {

constexpr int32_t device_handle_value = 43;

template <class Char>
bool all_zero(const Char *text, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (text[i] != 0)
            return false;
    return true;
}

#ifdef _WIN32
// Where the `length` bytes of `code` last stand in a command line (the code
// is its last argument), compared character by character; nothing when they
// are not there.
template <class Char>
const Char *find_in_line(const Char *line, const char *code, int32_t length)
{
    if (line == nullptr || code == nullptr || length <= 0)
        return nullptr;
    const Char *found = nullptr;
    for (; *line != 0; ++line) {
        int32_t i = 0;
        while (i < length && line[i] != 0 &&
               static_cast<unsigned>(line[i]) == static_cast<unsigned char>(code[i]))
            ++i;
        if (i == length)
            found = line;
    }
    return found;
}
#endif

// Whether the access code that V_CODE was handed has been wiped since: the
// argument, and on Windows the command lines it stood in too.
std::string_view access_code_state()
{
    const Produced &p = produced();
    if (p.access_code_place == nullptr || p.access_code_length <= 0)
        return "unknown";
    bool wiped = all_zero(p.access_code_place, p.access_code_length);
#ifdef _WIN32
    if (p.code_in_narrow_line != nullptr)
        wiped = wiped && all_zero(p.code_in_narrow_line, p.access_code_length);
    if (p.code_in_wide_line != nullptr)
        wiped = wiped && all_zero(p.code_in_wide_line, p.access_code_length);
#endif
    return wiped ? "wiped" : "kept";
}

// MDC-2 (ISO/IEC 10118-2) over DES from libcrypto: two DES lines keyed by the
// chaining values, whose halves are swapped after each 8-byte block.
class Mdc2 {
public:
    void update(const uint8_t *data, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            partial_[filled_++] = data[i];
            if (filled_ == 8) {
                block(partial_);
                filled_ = 0;
            }
        }
    }
    toy::bytes finish()
    {
        if (filled_ > 0) {
            memset(partial_ + filled_, 0, 8 - filled_);
            block(partial_);
            filled_ = 0;
        }
        toy::bytes digest(h_, h_ + 8);
        digest.insert(digest.end(), hh_, hh_ + 8);
        return digest;
    }

private:
    static void encrypt(uint8_t key[8], const uint8_t in[8], uint8_t out[8])
    {
        DES_cblock key_block;
        memcpy(key_block, key, 8);
        DES_key_schedule schedule;
        DES_set_key_unchecked(&key_block, &schedule);
        DES_cblock in_block, out_block;
        memcpy(in_block, in, 8);
        DES_ecb_encrypt(&in_block, &out_block, &schedule, DES_ENCRYPT);
        memcpy(out, out_block, 8);
    }
    void block(const uint8_t x[8])
    {
        h_[0] = static_cast<uint8_t>((h_[0] & 0x9f) | 0x40);
        hh_[0] = static_cast<uint8_t>((hh_[0] & 0x9f) | 0x20);
        uint8_t a[8], b[8];
        encrypt(h_, x, a);
        encrypt(hh_, x, b);
        for (int i = 0; i < 8; ++i) {
            a[i] ^= x[i];
            b[i] ^= x[i];
        }
        memcpy(h_, a, 4);
        memcpy(h_ + 4, b + 4, 4);
        memcpy(hh_, b, 4);
        memcpy(hh_ + 4, a + 4, 4);
    }
    uint8_t h_[8] = {0x52, 0x52, 0x52, 0x52, 0x52, 0x52, 0x52, 0x52};
    uint8_t hh_[8] = {0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25};
    uint8_t partial_[8] = {};
    size_t filled_ = 0;
};

struct HashRuns {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{nullptr, EVP_MD_CTX_free};
    std::unique_ptr<Mdc2> mdc;
};

HashRuns &hash_runs()
{
    static HashRuns runs;
    return runs;
}

enum class Stage { start, more, end };

void hash_call(Op op, Stage stage, uint8_t *status, uint8_t *state, int32_t algorithm,
               int32_t mode, int32_t length, int32_t name_length, int32_t location,
               const void *data)
{
    const Call call = begin_call(op);
    LogLine line(call);
    line.number("algorithm", algorithm).number("mode", mode).number("length", length)
        .number("name_length", name_length).number("location", location);
    if (location == CORVSEC_LOCATION_FILE)
        line.text("path", data, name_length);
    else
        line.text("data", data, length);
    line.emit();

    uint8_t code = 0;
    HashRuns &runs = hash_runs();
    const bool sha = algorithm == CORVSEC_HASH_SHA1;
    if (!sha && algorithm != CORVSEC_HASH_DES_MDC) {
        end_call(call, status, code_bad_argument);
        return;
    }
    if (!call.acts()) {
        end_call(call, status, 0);
        return;
    }
    const std::optional<toy::bytes> piece = read_input(length, name_length, location, data, code);
    if (piece && stage == Stage::start) {
        if (sha) {
            runs.sha.reset(EVP_MD_CTX_new());
            if (!runs.sha || EVP_DigestInit_ex(runs.sha.get(), EVP_sha1(), nullptr) != 1)
                code = code_bad_argument;
        } else {
            runs.mdc = std::make_unique<Mdc2>();
        }
    }
    if (piece && code == 0 && (sha ? runs.sha == nullptr : runs.mdc == nullptr))
        code = code_bad_argument;  // no hash started
    if (piece && code == 0) {
        if (sha)
            EVP_DigestUpdate(runs.sha.get(), piece->data(), piece->size());
        else
            runs.mdc->update(piece->data(), piece->size());
    }
    if (piece && code == 0 && stage == Stage::end) {
        toy::bytes digest;
        if (sha) {
            digest.resize(CORVSEC_SHA1_DIGEST_SIZE);
            unsigned int size = 0;
            EVP_DigestFinal_ex(runs.sha.get(), digest.data(), &size);
            runs.sha.reset();
        } else {
            digest = runs.mdc->finish();
            runs.mdc.reset();
        }
        if (!scenario().real_digests)
            std::fill(digest.begin(), digest.end(), 0);
        if (state != nullptr)
            memcpy(state, digest.data(), digest.size());
    }
    end_call(call, status, code);
}

}  // namespace

extern "C" {

void CORVSEC_CALL OP_DEV(uint8_t *status, int32_t name_length, const char *name, int32_t *handle,
                         uint8_t *context)
{
    guarded([&] {
        const Call call = begin_call(Op::OP_DEV);
        LogLine(call).number("name_length", name_length).text("name", name, name_length).emit();
        if (call.acts()) {
            if (handle != nullptr)
                *handle = device_handle_value;
            if (context != nullptr)
                memcpy(context, "scripted device", 16);
        }
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_INTRO(uint8_t *status, uint8_t *info, int32_t *value, uint8_t *context)
{
    guarded([&] {
        const Call call = begin_call(Op::D_INTRO);
        LogLine(call).word("context", context != nullptr && memcmp(context, "scripted device", 16) == 0
                                          ? "OP_DEV" : "other").emit();
        if (call.acts()) {
            if (info != nullptr)
                memcpy(info, "scripted v2", 12);
            if (value != nullptr)
                *value = 2;
        }
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL V_CODE(uint8_t *status, int32_t code_length, const char *code, int32_t *result)
{
    guarded([&] {
        // The access code itself is never logged.
        const Call call = begin_call(Op::V_CODE);
        produced().access_code_place = code;
        produced().access_code_length = code_length;
#ifdef _WIN32
        produced().code_in_narrow_line = find_in_line(GetCommandLineA(), code, code_length);
        produced().code_in_wide_line = find_in_line(GetCommandLineW(), code, code_length);
#endif
        LogLine(call).number("code_length", code_length).emit();
        if (call.acts() && result != nullptr)
            *result = 0;
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_RET(uint8_t *status)
{
    guarded([&] {
        const Call call = begin_call(Op::D_RET);
        LogLine(call).emit();
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL CL_DEV(uint8_t *status, int32_t *handle)
{
    guarded([&] {
        const Call call = begin_call(Op::CL_DEV);
        LogLine(call).number("handle", handle != nullptr ? *handle : -1)
            .word("access_code", access_code_state()).emit();
        end_call(call, status, 0);
    });
}

void CORVSEC_CALL D_HASH_INIT(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length,
                              int32_t name_length, int32_t location, const void *data)
{
    guarded([&] {
        hash_call(Op::D_HASH_INIT, Stage::start, status, state, algorithm, mode, length,
                  name_length, location, data);
    });
}

void CORVSEC_CALL D_HASH(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length,
                         int32_t name_length, int32_t location, const void *data)
{
    guarded([&] {
        hash_call(Op::D_HASH, Stage::more, status, state, algorithm, mode, length, name_length,
                  location, data);
    });
}

void CORVSEC_CALL D_HASH_END(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length,
                             int32_t name_length, int32_t location, const void *data)
{
    guarded([&] {
        hash_call(Op::D_HASH_END, Stage::end, status, state, algorithm, mode, length,
                  name_length, location, data);
    });
}

}  // extern "C"
