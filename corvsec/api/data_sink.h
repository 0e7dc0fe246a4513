// Output descriptors once checked, and the sink behind them: an output goes
// to memory or, through files::AtomicWriter, to a file that is replaced only
// when the whole operation succeeded. Memory costs no allocation (a
// descriptor holds a resolved path only for a file).
#pragma once

#include <cstdint>
#include <memory>

#include "api/data_source.h"
#include "core/code.h"
#include "core/secret.h"
#include "files/files.h"

namespace corvsec::api {

struct OutputDescriptor {
    Location location = Location::memory;
    std::uint8_t *memory = nullptr;            // memory: start of the caller's buffer
    std::unique_ptr<files::ResolvedPath> path; // file: the resolved path text
    std::int32_t *length_cell = nullptr;
};

class OutputSink {
public:
    OutputSink();
    // Without commit(), a memory output's written bytes are zeroed again and a
    // file output keeps its previous content.
    ~OutputSink();
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    // `room`: the most bytes a memory output may receive; a write beyond it
    // fails with bad_argument. File outputs have no room limit.
    Code open(const OutputDescriptor &output, std::size_t room);
    Code write(ByteView bytes);
    // Makes the output final and stores the number of bytes written in the
    // length cell.
    Code commit();

private:
    std::uint8_t *memory_ = nullptr;
    std::size_t room_ = 0;
    files::AtomicWriter writer_;  // file output only
    std::int32_t *length_cell_ = nullptr;
    std::uint64_t written_ = 0;
    bool committed_ = false;
};

}  // namespace corvsec::api
