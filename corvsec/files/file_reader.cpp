// Bounded-memory reads of regular files, and whole reads of small ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/files.h"
#include "files/folder_access.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

class DescriptorReader final : public FileReader {
public:
    DescriptorReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    Code read(MutableByteView buffer, std::size_t &got) override {
        got = 0;
        if (buffer.empty()) return Code::ok;
        while (true) {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return Code::ok;
            }
            if (errno != EINTR) return Code::file_error;
        }
    }

    std::uint64_t size() const override { return size_; }

private:
    Descriptor fd_;
    std::uint64_t size_;
};

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

FileProblem problem_of_errno() {
    return (errno == ENOENT || errno == ENOTDIR) ? FileProblem::missing : FileProblem::unreadable;
}

// Takes an open descriptor as a file to read: refused when it lies in one of
// `places` (by its real path from the kernel, else `path` resolved by hand),
// or when it is not a regular file. Opening without blocking keeps a FIFO
// from waiting for a writer; on a regular file the flag changes nothing, so
// it stays.
Code take_regular_file(Descriptor fd, const fs::path &path, const ProtectedPlaces *places,
                       int &fd_out, std::uint64_t &size, FileProblem &problem) {
    problem = FileProblem::unreadable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Code::file_error;
    if (places != nullptr) {
        std::string real;
        if (!detail::descriptor_path(fd.get(), real)) real = detail::real_or_normal(path).string();
        CORVSEC_TRY(detail::refuse_protected(*places, real, &info));
    }
    if (!S_ISREG(info.st_mode)) return Code::file_error;
    fd_out = fd.release();
    size = static_cast<std::uint64_t>(info.st_size);
    problem = FileProblem::none;
    return Code::ok;
}

Code open_regular_file(const fs::path &path, int &fd_out, std::uint64_t &size, FileProblem &problem) {
    Descriptor fd(::open(path.c_str(), kReadFlags));
    if (!fd.valid()) {
        problem = problem_of_errno();
        return Code::file_error;
    }
    return take_regular_file(std::move(fd), path, nullptr, fd_out, size, problem);
}

// A drive text is opened beneath its drives folder, never through a link.
Code open_operand(const ResolvedPath &path, const ProtectedPlaces &places, int &fd_out, std::uint64_t &size) {
    FileProblem problem = FileProblem::none;
    Descriptor fd;
    if (path.drive) {
        Descriptor root(::open(path.drives_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) return Code::file_error;
        CORVSEC_TRY(detail::open_beneath(root.get(), path.beneath, kReadFlags, fd));
    } else {
        fd.reset(::open(path.path.c_str(), kReadFlags));
        if (!fd.valid()) return Code::file_error;
    }
    return take_regular_file(std::move(fd), path.path, &places, fd_out, size, problem);
}

}  // namespace

Code FileReader::open(const fs::path &path, std::unique_ptr<FileReader> &out) {
    int fd = -1;
    std::uint64_t size = 0;
    FileProblem problem = FileProblem::none;
    CORVSEC_TRY(open_regular_file(path, fd, size, problem));
    out = std::make_unique<DescriptorReader>(fd, size);
    return Code::ok;
}

Code FileReader::open(const ResolvedPath &path, const ProtectedPlaces &places, std::unique_ptr<FileReader> &out) {
    int fd = -1;
    std::uint64_t size = 0;
    CORVSEC_TRY(open_operand(path, places, fd, size));
    out = std::make_unique<DescriptorReader>(fd, size);
    return Code::ok;
}

Code read_small_file(const fs::path &path, std::size_t max_size, Bytes &out, FileProblem &problem) {
    int fd = -1;
    std::uint64_t size = 0;
    CORVSEC_TRY(open_regular_file(path, fd, size, problem));
    DescriptorReader reader(fd, size);
    if (size > max_size) {
        problem = FileProblem::too_large;
        return Code::file_error;
    }
    // One byte more than the size seen at open tells a file that grew while
    // being read (files replaced by rename never do).
    Bytes content(static_cast<std::size_t>(size) + 1);
    std::size_t total = 0;
    while (total < content.size()) {
        std::size_t got = 0;
        if (reader.read(MutableByteView(content).subspan(total), got) != Code::ok) {
            problem = FileProblem::unreadable;
            return Code::file_error;
        }
        if (got == 0) break;
        total += got;
    }
    if (total > size) {
        problem = FileProblem::unreadable;
        return Code::file_error;
    }
    content.resize(total);
    out = std::move(content);
    problem = FileProblem::none;
    return Code::ok;
}

Code read_small_file(const fs::path &path, std::size_t max_size, Bytes &out) {
    FileProblem problem = FileProblem::none;
    return read_small_file(path, max_size, out, problem);
}

}  // namespace corvsec::files
