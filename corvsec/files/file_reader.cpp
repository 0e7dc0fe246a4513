// Bounded-memory reads of regular files, and whole reads of small ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/failure.h"
#include "files/files.h"
#include "files/folder_access.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Takes an open descriptor as a file to read: refused when it is one of
// `places` or was opened in one (`folder`, -1 when not known), or when it is
// not a regular file. Opening without blocking keeps a FIFO from waiting for
// a writer; on a regular file the flag changes nothing, so it stays.
Code take_regular_file(Descriptor fd, const ProtectedPlaces *places, int folder, Descriptor &out,
                       std::uint64_t &size) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return CORVSEC_FAIL(Code::file_error, "cannot read the file's status");
    if (places != nullptr) CORVSEC_TRY(detail::refuse_protected_file(*places, info, folder));
    if (!S_ISREG(info.st_mode)) return CORVSEC_FAIL(Code::file_error, "not a regular file");
    size = static_cast<std::uint64_t>(info.st_size);
    out = std::move(fd);
    return Code::ok;
}

// A file that does not exist answers `missing`.
Code open_regular_file(const fs::path &path, Code missing, Descriptor &out, std::uint64_t &size,
                       const char *missing_reason = nullptr) {
    Descriptor fd(::open(path.c_str(), kReadFlags));
    if (fd.valid()) return take_regular_file(std::move(fd), nullptr, -1, out, size);
    if (errno == ENOENT || errno == ENOTDIR)
        return CORVSEC_FAIL(missing, missing_reason != nullptr ? missing_reason : "no such file");
    return CORVSEC_FAIL(Code::file_error, "cannot open the file");
}

}  // namespace

Code FileReader::open(const fs::path &path, FileReader &out) {
    Descriptor fd;
    std::uint64_t size = 0;
    CORVSEC_TRY(open_regular_file(path, Code::file_error, fd, size));
    out = FileReader(std::move(fd), size);
    return Code::ok;
}

// A drive text is opened beneath its drives folder, never through a link; a
// host path in its folder, opened first, so that the folder it is opened in
// is known by identity.
Code FileReader::open(const ResolvedPath &path, const ProtectedPlaces &places, FileReader &out) {
    Descriptor fd, folder;
    if (path.drive) {
        folder.reset(::open(path.drives_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) return CORVSEC_FAIL(Code::file_error, "cannot open the drives folder");
        if (!is_callers_folder(folder.get()))
            return CORVSEC_FAIL(Code::folder_not_private,
                                "the drives folder is not the caller's alone: another account owns it or may write in it");
        CORVSEC_TRY(detail::record_open_failure(detail::open_beneath(folder.get(), path.beneath, kReadFlags, fd)));
    } else {
        if (!path.path.has_filename()) return CORVSEC_FAIL(Code::file_error, "the path names no file");
        const fs::path parent = path.path.parent_path();
        folder.reset(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) fd.reset(::openat(folder.get(), path.path.filename().c_str(), kReadFlags));
        if (!fd.valid()) return CORVSEC_FAIL(Code::file_error, "cannot open the input file");
    }
    std::uint64_t size = 0;
    CORVSEC_TRY(take_regular_file(std::move(fd), &places, folder.get(), fd, size));
    out = FileReader(std::move(fd), size);
    return Code::ok;
}

Code FileReader::read(MutableByteView buffer, std::size_t &got) {
    got = 0;
    if (buffer.empty()) return Code::ok;
    while (true) {
        ssize_t n = ::read(file_.get(), buffer.data(), buffer.size());
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return Code::ok;
        }
        if (errno != EINTR) return CORVSEC_FAIL(Code::file_error, "cannot read the file");
    }
}

Code read_small_file(const fs::path &path, std::size_t max_size, Bytes &out, SmallFileCodes codes) {
    Descriptor fd;
    std::uint64_t size = 0;
    if (Code code = open_regular_file(path, codes.missing, fd, size, codes.missing_reason); code != Code::ok || !fd.valid()) {
        out.clear();
        return code;  // ok for a missing file when codes.missing is
    }
    FileReader reader(std::move(fd), size);
    if (size > max_size)
        return CORVSEC_FAIL(codes.too_large,
                            codes.too_large_reason != nullptr ? codes.too_large_reason : "the file is larger than allowed");
    // One byte more than the size seen at open tells a file that grew while
    // being read (files replaced by rename never do).
    Bytes content(static_cast<std::size_t>(size) + 1);
    std::size_t total = 0;
    while (total < content.size()) {
        std::size_t got = 0;
        CORVSEC_TRY(reader.read(MutableByteView(content).subspan(total), got));
        if (got == 0) break;
        total += got;
    }
    if (total > size) return CORVSEC_FAIL(Code::file_error, "the file grew while it was read");
    content.resize(total);
    out = std::move(content);
    return Code::ok;
}

}  // namespace corvsec::files
