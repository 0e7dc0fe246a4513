// Encipher, decipher and seal: D_CHIF, D_DECHIF (DES-CBC or two-key
// triple-DES-EDE-CBC with PKCS#7 padding) and D_SCEL (CBC-MAC), between
// memory and files, streamed in pieces of files::kChunkSize bytes.
//
// A file output is written to an unnamed file that takes its target's name
// only when the call succeeds, so input and output may name the same file and
// a failed call leaves the previous content. A memory output receives at most
// the padded input length (D_CHIF) or the input length (D_DECHIF); when the
// input is a whole file (length 0) that is capped at CORVSEC_MAX_MEMORY_OUTPUT
// bytes, and a larger file is refused before anything is written. A memory
// output may be the input buffer itself; a shifted overlap is refused.
#include <algorithm>
#include <array>
#include <limits>

#include "api/arguments.h"
#include "api/boundary.h"
#include "api/data_sink.h"
#include "api/data_source.h"
#include "api/outputs.h"
#include "corvsec.h"
#include "crypto/des.h"
#include "files/files.h"

namespace corvsec::api {
namespace {

constexpr std::uint64_t kMaxReportedLength = std::numeric_limits<std::int32_t>::max();

// PKCS#7 ciphertext length: the next multiple of 8, a whole block more when
// the length already is one.
std::uint64_t padded_length(std::uint64_t length) {
    return (length / crypto::kDesBlockSize + 1) * crypto::kDesBlockSize;
}

// The most bytes the output may receive; bad_argument when that could not be
// reported, or exceeds the cap of a memory output fed by a whole file.
Code output_room(bool encrypt, const InputDescriptor &input, const InputStream &stream,
                 const OutputDescriptor &output, std::size_t &room) {
    const std::uint64_t most = encrypt ? padded_length(stream.size()) : stream.size();
    if (most > kMaxReportedLength) return Code::bad_argument;
    if (output.location == Location::memory && input.whole_file &&
        most > CORVSEC_MAX_MEMORY_OUTPUT)
        return Code::bad_argument;
    room = static_cast<std::size_t>(most);
    return Code::ok;
}

// The output of each piece passes through scratch sized to the call: a piece
// is at most a chunk, or the whole input when that is smaller.
Code stream_through(crypto::CbcCipher &cipher, InputStream &input, OutputSink &output) {
    SecretScratch produced(static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), files::kChunkSize)) +
                           2 * crypto::kDesBlockSize);
    const MutableByteView room(produced.data(), produced.size());
    std::size_t written = 0;
    CORVSEC_TRY(for_each_piece(input, [&](ByteView piece) {
        // A file that grew since it was opened can give a piece larger than
        // the scratch was sized for.
        for (std::size_t done = 0; done < piece.size();) {
            const ByteView part = piece.subspan(done, std::min(piece.size() - done, room.size() - crypto::kDesBlockSize));
            CORVSEC_TRY(cipher.update(part, room, written));
            produced.mark_used(written);
            CORVSEC_TRY(output.write(room.first(written)));
            done += part.size();
        }
        return Code::ok;
    }));
    CORVSEC_TRY(cipher.finish(room, written));
    produced.mark_used(written);
    CORVSEC_TRY(output.write(room.first(written)));
    return output.commit();
}

struct CipherCall {
    std::int32_t algorithm, mode, key_length, iv_length;
    const std::uint8_t *key;
    std::int32_t in_length, in_name_length, in_location;
    const void *in_address;
    std::int32_t *out_length;
    std::int32_t out_name_length, out_location;
    void *out_address;
};

Code run_cipher(bool encrypt, const CipherCall &call) {
    CipherSelector selector;
    CORVSEC_TRY(parse_cipher_selector(call.algorithm, call.mode, call.key_length, call.iv_length,
                                      call.key, selector));
    InputDescriptor input;
    CORVSEC_TRY(parse_input(call.in_length, call.in_name_length, call.in_location,
                            call.in_address, input));
    OutputDescriptor output;
    CORVSEC_TRY(parse_output(call.out_length, call.out_name_length, call.out_location,
                             call.out_address, output));
    InputStream stream;
    CORVSEC_TRY(stream.open(input));
    std::size_t room = 0;
    CORVSEC_TRY(output_room(encrypt, input, stream, output, room));
    if (input.location == Location::memory && output.location == Location::memory &&
        overlap_shifted(input.memory.data(), input.memory.size(), output.memory, room))
        return Code::bad_argument;
    crypto::CbcCipher cipher;
    CORVSEC_TRY(cipher.start(selector.algorithm, encrypt, selector.key, selector.iv));
    OutputSink sink;
    CORVSEC_TRY(sink.open(output, room));
    return stream_through(cipher, stream, sink);
}

void cipher_entry(const char *name, bool encrypt, std::uint8_t *status, const CipherCall &call) {
    run_entry(status, name, {call.out_length}, [&](LogLine &log) {
        log.number("algorithm", call.algorithm);
        log.number("mode", call.mode);
        log.number("key_length", call.key_length);
        log.number("iv_length", call.iv_length);
        log.input("in", call.in_location, call.in_length, call.in_name_length);
        log.output("out", call.out_location, call.out_name_length);
        return run_cipher(encrypt, call);
    });
}

Code run_seal(const CipherCall &call, std::uint8_t *seal) {
    CORVSEC_TRY(require_pointers({call.out_length, seal}));
    CipherSelector selector;
    CORVSEC_TRY(parse_cipher_selector(call.algorithm, call.mode, call.key_length, call.iv_length,
                                      call.key, selector));
    InputDescriptor input;
    CORVSEC_TRY(parse_input(call.in_length, call.in_name_length, call.in_location,
                            call.in_address, input));
    InputStream stream;
    CORVSEC_TRY(stream.open(input));
    crypto::CbcMac mac;
    CORVSEC_TRY(mac.start(selector.algorithm, selector.key, selector.iv));
    CORVSEC_TRY(for_each_piece(stream, [&](ByteView piece) { return mac.update(piece); }));
    std::array<std::uint8_t, CORVSEC_SEAL_SIZE> made{};
    CORVSEC_TRY(mac.finish(made));
    return deliver(made, made.size(), seal, call.out_length);
}

}  // namespace
}  // namespace corvsec::api

using namespace corvsec;
using namespace corvsec::api;

extern "C" {

void D_CHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
            int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
            int32_t in_location, const void *in_address, int32_t *out_length,
            int32_t out_name_length, int32_t out_location, void *out_address) {
    cipher_entry("D_CHIF", true, status,
                 {algorithm, mode, key_length, iv_length, key, in_length, in_name_length,
                  in_location, in_address, out_length, out_name_length, out_location,
                  out_address});
}

void D_DECHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
              int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
              int32_t in_location, const void *in_address, int32_t *out_length,
              int32_t out_name_length, int32_t out_location, void *out_address) {
    cipher_entry("D_DECHIF", false, status,
                 {algorithm, mode, key_length, iv_length, key, in_length, in_name_length,
                  in_location, in_address, out_length, out_name_length, out_location,
                  out_address});
}

void D_SCEL(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length,
            int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length,
            int32_t in_location, const void *in_address, int32_t *seal_length, uint8_t *seal) {
    const CipherCall call{algorithm,      mode,        key_length,  iv_length,
                          key,            in_length,   in_name_length, in_location,
                          in_address,     seal_length, 0,           CORVSEC_LOCATION_MEMORY,
                          seal};
    run_entry(status, "D_SCEL", {seal_length}, [&](LogLine &log) {
        log.number("algorithm", algorithm);
        log.number("mode", mode);
        log.number("key_length", key_length);
        log.number("iv_length", iv_length);
        log.input("in", in_location, in_length, in_name_length);
        return run_seal(call, seal);
    });
}

}  // extern "C"
