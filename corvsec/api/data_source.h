// Input descriptors once checked, and the stream behind them: an input is
// read in pieces of at most files::kChunkSize bytes whether it lies in memory
// or in a file. Memory costs no allocation (a descriptor holds a resolved
// path only for a file); a file's read buffer is as large as the file, up to
// a chunk, and wiped over what it held. Outputs: api/data_sink.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/code.h"
#include "core/secret.h"
#include "files/files.h"

namespace corvsec::api {

// Where a datum lies, for inputs and outputs (api/data_sink.h) alike.
enum class Location { memory, file };

struct InputDescriptor {
    Location location = Location::memory;
    ByteView memory;                           // memory: the caller's bytes
    std::unique_ptr<files::ResolvedPath> path; // file: the resolved path text
    std::size_t length = 0;                    // file: bytes to read when not whole_file
    bool whole_file = false;                   // file with length 0
};

class InputStream {
public:
    InputStream();
    ~InputStream();
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    // A file input with an explicit length fails with file_error when the
    // file is shorter.
    Code open(const InputDescriptor &input);
    // Bytes the stream will deliver: the length given, or the file's size.
    std::uint64_t size() const { return size_; }
    // The next piece; empty at the end. A piece stays valid until the next call.
    Code next(ByteView &piece);

private:
    Code next_from_file(ByteView &piece);

    ByteView memory_;
    std::size_t offset_ = 0;
    std::uint64_t size_ = 0;
    files::FileReader reader_;  // file input only
    bool whole_file_ = false;
    std::size_t remaining_ = 0;
    // File bytes may be plaintext.
    std::optional<SecretScratch> buffer_;
};

// Hands every piece of `input` to `consume` (returning a Code), stopping at
// the first failure.
template <class Consume>
Code for_each_piece(InputStream &input, Consume &&consume) {
    for (;;) {
        ByteView piece;
        CORVSEC_TRY(input.next(piece));
        if (piece.empty()) return Code::ok;
        CORVSEC_TRY(consume(piece));
    }
}

// True when the two memory ranges share a byte without starting at the same
// address (an operation may work in place, but not on shifted overlaps).
bool overlap_shifted(const void *a, std::size_t a_size, const void *b, std::size_t b_size);

}  // namespace corvsec::api
