#include "api/data_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/protected_places.h"
#include "files/files.h"

namespace corvsec::api {
namespace {

class MemoryInput final : public InputStream {
public:
    explicit MemoryInput(ByteView bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Code next(ByteView &piece) override {
        const std::size_t take = std::min(files::kChunkSize, bytes_.size() - offset_);
        piece = bytes_.subspan(offset_, take);
        offset_ += take;
        return Code::ok;
    }

private:
    ByteView bytes_;
    std::size_t offset_ = 0;
};

class FileInput final : public InputStream {
public:
    FileInput(std::unique_ptr<files::FileReader> reader, bool whole_file, std::size_t length)
        : reader_(std::move(reader)), whole_file_(whole_file), remaining_(length),
          buffer_(files::kChunkSize) {}
    std::uint64_t size() const override { return whole_file_ ? reader_->size() : remaining_start(); }
    Code next(ByteView &piece) override {
        piece = {};
        std::size_t want = buffer_.size();
        if (!whole_file_) want = std::min(want, remaining_);
        if (want == 0) return Code::ok;
        std::size_t got = 0;
        if (const Code code = reader_->read(MutableByteView(buffer_.data(), want), got);
            code != Code::ok)
            return code;
        if (got == 0) return whole_file_ ? Code::ok : Code::file_error;  // shorter than said
        if (got > want) return Code::internal_error;
        if (!whole_file_) remaining_ -= got;
        delivered_ += got;
        piece = ByteView(buffer_.data(), got);
        return Code::ok;
    }

private:
    std::uint64_t remaining_start() const { return remaining_ + delivered_; }

    std::unique_ptr<files::FileReader> reader_;
    bool whole_file_;
    std::size_t remaining_;
    std::size_t delivered_ = 0;
    SecretBytes buffer_;  // file bytes may be plaintext
};

class MemoryOutput final : public OutputSink {
public:
    MemoryOutput(std::uint8_t *memory, std::size_t room, std::int32_t *length_cell)
        : memory_(memory), room_(room), length_cell_(length_cell) {}
    ~MemoryOutput() override {
        if (!committed_) wipe(memory_, written_);
    }
    Code write(ByteView bytes) override {
        if (bytes.size() > room_ - written_) return Code::bad_argument;
        if (!bytes.empty()) std::memmove(memory_ + written_, bytes.data(), bytes.size());
        written_ += bytes.size();
        return Code::ok;
    }
    Code commit() override {
        if (written_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return Code::bad_argument;
        committed_ = true;
        *length_cell_ = static_cast<std::int32_t>(written_);
        return Code::ok;
    }

private:
    std::uint8_t *memory_;
    std::size_t room_;
    std::int32_t *length_cell_;
    std::size_t written_ = 0;
    bool committed_ = false;
};

class FileOutput final : public OutputSink {
public:
    FileOutput(std::unique_ptr<files::AtomicWriter> writer, std::int32_t *length_cell)
        : writer_(std::move(writer)), length_cell_(length_cell) {}
    Code write(ByteView bytes) override {
        if (bytes.empty()) return Code::ok;
        if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - written_)
            return Code::bad_argument;
        written_ += bytes.size();
        return writer_->write(bytes);
    }
    Code commit() override {
        if (written_ > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return Code::bad_argument;  // the length could not be reported
        if (const Code code = writer_->commit(); code != Code::ok) return code;
        *length_cell_ = static_cast<std::int32_t>(written_);
        return Code::ok;
    }

private:
    std::unique_ptr<files::AtomicWriter> writer_;
    std::int32_t *length_cell_;
    std::uint64_t written_ = 0;
};

}  // namespace

Code InputStream::open(const InputDescriptor &input, std::unique_ptr<InputStream> &out) {
    if (input.location == Location::memory) {
        out = std::make_unique<MemoryInput>(input.memory);
        return Code::ok;
    }
    std::unique_ptr<files::FileReader> reader;
    if (const Code code = files::FileReader::open(input.path, protected_places(), reader); code != Code::ok)
        return code;
    if (!input.whole_file && reader->size() < input.length) return Code::file_error;
    out = std::make_unique<FileInput>(std::move(reader), input.whole_file, input.length);
    return Code::ok;
}

Code for_each_piece(InputStream &input, const std::function<Code(ByteView)> &consume) {
    for (;;) {
        ByteView piece;
        if (const Code code = input.next(piece); code != Code::ok) return code;
        if (piece.empty()) return Code::ok;
        if (const Code code = consume(piece); code != Code::ok) return code;
    }
}

Code OutputSink::open(const OutputDescriptor &output, std::size_t room,
                      std::unique_ptr<OutputSink> &out) {
    if (output.location == Location::memory) {
        out = std::make_unique<MemoryOutput>(output.memory, room, output.length_cell);
        return Code::ok;
    }
    std::unique_ptr<files::AtomicWriter> writer;
    const files::ProtectedPlaces places = protected_places();
    if (const Code code = files::AtomicWriter::create(output.path, &places, writer); code != Code::ok)
        return code;
    out = std::make_unique<FileOutput>(std::move(writer), output.length_cell);
    return Code::ok;
}

bool overlap_shifted(const void *a, std::size_t a_size, const void *b, std::size_t b_size) {
    const auto a_start = reinterpret_cast<std::uintptr_t>(a);
    const auto b_start = reinterpret_cast<std::uintptr_t>(b);
    if (a_start == b_start || a_size == 0 || b_size == 0) return false;
    return a_start < b_start + b_size && b_start < a_start + a_size;
}

}  // namespace corvsec::api
