#include "api/data_source.h"

#include <algorithm>

#include "api/protected_places.h"

namespace corvsec::api {

InputStream::InputStream() = default;
InputStream::~InputStream() = default;

Code InputStream::open(const InputDescriptor &input) {
    if (input.location == Location::memory) {
        memory_ = input.memory;
        size_ = memory_.size();
        return Code::ok;
    }
    if (!input.path) return Code::internal_error;
    CORVSEC_TRY(files::FileReader::open(*input.path, protected_places(), reader_));
    if (!input.whole_file && reader_.size() < input.length) return Code::file_error;
    whole_file_ = input.whole_file;
    remaining_ = input.length;
    size_ = whole_file_ ? reader_.size() : input.length;
    // As large as what is to be read, up to a chunk: a file that grows while
    // it is read just takes more pieces.
    buffer_.emplace(static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, 1, files::kChunkSize)));
    return Code::ok;
}

Code InputStream::next(ByteView &piece) {
    if (reader_.is_open()) return next_from_file(piece);
    const std::size_t take = std::min(files::kChunkSize, memory_.size() - offset_);
    piece = memory_.subspan(offset_, take);
    offset_ += take;
    return Code::ok;
}

Code InputStream::next_from_file(ByteView &piece) {
    piece = {};
    std::size_t want = buffer_->size();
    if (!whole_file_) want = std::min(want, remaining_);
    if (want == 0) return Code::ok;
    std::size_t got = 0;
    CORVSEC_TRY(reader_.read(MutableByteView(buffer_->data(), want), got));
    if (got == 0) return whole_file_ ? Code::ok : Code::file_error;  // shorter than said
    if (got > want) return Code::internal_error;
    buffer_->mark_used(got);
    if (!whole_file_) remaining_ -= got;
    piece = ByteView(buffer_->data(), got);
    return Code::ok;
}

bool overlap_shifted(const void *a, std::size_t a_size, const void *b, std::size_t b_size) {
    const auto a_start = reinterpret_cast<std::uintptr_t>(a);
    const auto b_start = reinterpret_cast<std::uintptr_t>(b);
    if (a_start == b_start || a_size == 0 || b_size == 0) return false;
    return a_start < b_start + b_size && b_start < a_start + a_size;
}

}  // namespace corvsec::api
