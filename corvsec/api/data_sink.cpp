#include "api/data_sink.h"

#include <cstring>
#include <limits>

#include "api/protected_places.h"

namespace corvsec::api {

OutputSink::OutputSink() = default;

OutputSink::~OutputSink() {
    if (!committed_ && memory_ != nullptr) wipe(memory_, static_cast<std::size_t>(written_));
}

Code OutputSink::open(const OutputDescriptor &output, std::size_t room) {
    length_cell_ = output.length_cell;
    if (output.location == Location::memory) {
        memory_ = output.memory;
        room_ = room;
        return Code::ok;
    }
    if (!output.path) return Code::internal_error;
    const files::ProtectedPlaces places = protected_places();
    return files::AtomicWriter::create(*output.path, &places, writer_);
}

Code OutputSink::write(ByteView bytes) {
    if (bytes.empty()) return Code::ok;
    if (writer_.is_open()) {
        if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - written_) return Code::bad_argument;
        written_ += bytes.size();
        return writer_.write(bytes);
    }
    if (memory_ == nullptr) return Code::internal_error;
    if (bytes.size() > room_ - written_) return Code::bad_argument;
    std::memmove(memory_ + written_, bytes.data(), bytes.size());
    written_ += bytes.size();
    return Code::ok;
}

Code OutputSink::commit() {
    // A length that could not be reported.
    if (written_ > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return Code::bad_argument;
    if (writer_.is_open()) CORVSEC_TRY(writer_.commit());
    else if (memory_ == nullptr) return Code::internal_error;
    committed_ = true;
    *length_cell_ = static_cast<std::int32_t>(written_);
    return Code::ok;
}

}  // namespace corvsec::api
