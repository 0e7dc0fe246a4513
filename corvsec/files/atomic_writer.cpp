// Atomic, durable replacement of a file's content: the new content goes to a
// temporary file in the target's folder, is flushed to disk, renamed over the
// target, and the folder itself is flushed so that the rename survives a
// crash. Readers see either the old content or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "files/files.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

// Keeps the temporary name within NAME_MAX whatever the target's name.
constexpr std::size_t kMaxNameInTemporary = 200;

bool write_all(int fd, ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool sync_folder(const fs::path &folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// True when `path` lies inside `folder` (both made absolute and normalised).
bool lies_under(const fs::path &path, const fs::path &folder) {
    std::error_code error;
    fs::path p = fs::absolute(path, error).lexically_normal();
    if (error) return false;
    fs::path f = fs::absolute(folder, error).lexically_normal();
    if (error) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // trailing separator of the folder
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// A drive path's folders are the library's to create; a host path's folder
// must already exist.
Code ensure_target_folder(const fs::path &folder) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return Code::ok;
    if (!lies_under(folder, drives_root())) return Code::file_error;
    fs::create_directories(folder, error);
    return error ? Code::file_error : Code::ok;
}

// A replaced file keeps the permission bits it had; a new one stays 0600.
void copy_permissions_of_existing(const fs::path &target, int fd) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        (void)::fchmod(fd, info.st_mode & 0777);
}

class TemporaryFileWriter final : public AtomicWriter {
public:
    TemporaryFileWriter(fs::path target, fs::path folder, fs::path temporary, int fd)
        : target_(std::move(target)), folder_(std::move(folder)),
          temporary_(std::move(temporary)), fd_(fd) {}

    ~TemporaryFileWriter() override {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(temporary_.c_str());
    }
    TemporaryFileWriter(const TemporaryFileWriter &) = delete;
    TemporaryFileWriter &operator=(const TemporaryFileWriter &) = delete;

    Code write(ByteView data) override {
        if (fd_ < 0 || failed_) return Code::file_error;
        if (!write_all(fd_, data)) {
            failed_ = true;
            return Code::file_error;
        }
        return Code::ok;
    }

    Code commit() override {
        if (fd_ < 0 || failed_) return Code::file_error;
        bool flushed = ::fsync(fd_) == 0;
        bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!flushed || !closed) return Code::file_error;
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Code::file_error;
        renamed_ = true;
        return sync_folder(folder_) ? Code::ok : Code::file_error;
    }

private:
    fs::path target_;
    fs::path folder_;
    fs::path temporary_;
    int fd_;
    bool failed_ = false;
    bool renamed_ = false;
};

}  // namespace

Code AtomicWriter::create(const fs::path &target, std::unique_ptr<AtomicWriter> &out) {
    if (target.empty() || !target.has_filename()) return Code::bad_argument;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (Code code = ensure_target_folder(folder); code != Code::ok) return code;

    std::string name = target.filename().string().substr(0, kMaxNameInTemporary);
    std::string pattern = (folder / ("." + name + ".tmp-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return Code::file_error;
    copy_permissions_of_existing(target, fd);
    out = std::make_unique<TemporaryFileWriter>(target, folder, fs::path(buffer.data()), fd);
    return Code::ok;
}

Code write_file_atomic(const fs::path &path, ByteView data) {
    std::unique_ptr<AtomicWriter> writer;
    if (Code code = AtomicWriter::create(path, writer); code != Code::ok) return code;
    if (Code code = writer->write(data); code != Code::ok) return code;
    return writer->commit();
}

}  // namespace corvsec::files
