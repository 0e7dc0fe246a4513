// Data descriptors once checked, and the streams behind them: an input is
// read in pieces of at most files::kChunkSize bytes whether it lies in memory
// or in a file; an output goes to memory or, through files::AtomicWriter, to
// a file that is replaced only when the whole operation succeeded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/code.h"
#include "core/secret.h"
#include "files/files.h"

namespace corvsec::api {

enum class Location { memory, file };

struct InputDescriptor {
    Location location = Location::memory;
    ByteView memory;                 // memory: the caller's bytes
    files::ResolvedPath path;        // file: the resolved path text
    std::size_t length = 0;          // file: bytes to read when not whole_file
    bool whole_file = false;         // file with length 0
};

struct OutputDescriptor {
    Location location = Location::memory;
    std::uint8_t *memory = nullptr;  // memory: start of the caller's buffer
    files::ResolvedPath path;        // file: the resolved path text
    std::int32_t *length_cell = nullptr;
};

class InputStream {
public:
    // A file input with an explicit length fails with file_error when the
    // file is shorter.
    static Code open(const InputDescriptor &input, std::unique_ptr<InputStream> &out);
    virtual ~InputStream() = default;
    // Bytes the stream will deliver: the length given, or the file's size.
    virtual std::uint64_t size() const = 0;
    // The next piece; empty at the end. A piece stays valid until the next call.
    virtual Code next(ByteView &piece) = 0;
};

// Hands every piece of `input` to `consume`, stopping at the first failure.
Code for_each_piece(InputStream &input, const std::function<Code(ByteView)> &consume);

class OutputSink {
public:
    // `room`: the most bytes a memory output may receive; a write beyond it
    // fails with bad_argument. File outputs have no room limit.
    static Code open(const OutputDescriptor &output, std::size_t room,
                     std::unique_ptr<OutputSink> &out);
    // Without commit(), a memory output's written bytes are zeroed again and a
    // file output keeps its previous content.
    virtual ~OutputSink() = default;
    virtual Code write(ByteView bytes) = 0;
    // Makes the output final and stores the number of bytes written in the
    // length cell.
    virtual Code commit() = 0;
};

// True when the two memory ranges share a byte without starting at the same
// address (an operation may work in place, but not on shifted overlaps).
bool overlap_shifted(const void *a, std::size_t a_size, const void *b, std::size_t b_size);

}  // namespace corvsec::api
