// Atomic, durable replacement of a file's content. The new content goes to an
// unnamed file in the target's folder (O_TMPFILE), is flushed to disk, and
// only then gets a name: linkat for a new target, or a temporary name then
// renameat over an existing one; then the folder itself is flushed so that
// the name survives a crash. Readers see either the old content or the new
// one, never a mix, and a crash never leaves partial content under a name.
// Where the file system has no unnamed files, a named temporary beside the
// target is written and renamed instead; it is locked while its writer
// lives, so that the next writer of the same target can tell a stale one
// (its writer was killed) and remove it.
//
// A target's temporary names are few and known: ".<name>.corvsec-tmp-"
// followed by a slot number. A writer takes the first slot no living writer
// holds, and a stale temporary is found by its name, so that writing a file
// costs the same few calls whatever else its folder holds; the folder is
// never listed.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/failure.h"
#include "files/files.h"
#include "files/folder_access.h"
#include "files/test_seams.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;
using detail::WriteStep;

// Keeps a temporary name within NAME_MAX whatever the target's name.
constexpr std::size_t kMaxNameInTemporary = 200;
constexpr char kTemporaryMarker[] = ".corvsec-tmp-";
// Writers of one target that may hold a temporary name at the same time;
// one more waits for a slot to come free.
constexpr int kSlots = 16;
constexpr int kSlotPasses = 100;

// fsync, told to the observer as `step` once done: a test sees each flush
// where it happens, and none that does not.
bool flush(int fd, WriteStep step) {
    if (::fsync(fd) != 0) return false;
    detail::observe_commit_step(step);
    return true;
}

// ".<target name>.corvsec-tmp-": every temporary of the target starts so.
std::string temporary_prefix(const std::string &name) {
    return "." + name.substr(0, kMaxNameInTemporary) + kTemporaryMarker;
}

// The temporary name of slot `slot`: six digits after the prefix.
std::string slot_name(const std::string &prefix, int slot) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", slot);
    return prefix + digits;
}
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

// True when `name` in `folder` names the file open at `fd`.
bool names_file(int folder, const std::string &name, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes the temporary `name` when a killed writer left it: a regular file
// of the caller's that no living writer holds locked. The name is checked
// again under the lock, so that only the file just found is removed. True
// when the name is free now.
bool remove_if_stale(int folder, const std::string &name) {
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer lives
    return names_file(folder, name, fd.get()) && ::unlinkat(folder, name.c_str(), 0) == 0;
}

// Removes the temporaries of the target that killed writers left, slot by
// slot.
void remove_stale_temporaries(int folder, const std::string &prefix) {
    for (int slot = 0; slot < kSlots; ++slot) (void)remove_if_stale(folder, slot_name(prefix, slot));
}

// Makes something at a free slot's name with make(name), which fails with
// EEXIST where the name is taken: a slot a living writer holds is passed
// over, one a killed writer left is freed and tried again. When every slot
// is held, it waits for one. The name made, or empty (errno tells why).
template <class Make>
std::string take_slot(int folder, const std::string &prefix, Make make) {
    for (int pass = 0; pass < kSlotPasses; ++pass) {
        for (int slot = 0; slot < kSlots; ++slot) {
            std::string name = slot_name(prefix, slot);
            if (make(name)) return name;
            if (errno != EEXIST) return {};
            if (!remove_if_stale(folder, name)) continue;
            if (make(name)) return name;
            if (errno != EEXIST) return {};
        }
        ::sched_yield();
    }
    errno = EEXIST;
    return {};
}

// What stands at the target's name now, the name itself (a link not followed).
struct Target {
    bool exists = false;
    struct stat named {};
};

Target target_at(int folder, const std::string &name) {
    Target target;
    target.exists = ::fstatat(folder, name.c_str(), &target.named, AT_SYMLINK_NOFOLLOW) == 0;
    return target;
}

// A replaced file keeps its permission bits when it is a regular file of the
// caller's; any other target, or a new one, is 0600 whatever the umask.
mode_t mode_for(const Target &target) {
    if (target.exists && S_ISREG(target.named.st_mode) && target.named.st_uid == ::geteuid())
        return target.named.st_mode & 0777;
    return 0600;
}

// Gives the unnamed file `fd` the name `name` in `folder`: through
// /proc/self/fd, or AT_EMPTY_PATH where /proc is not mounted.
bool link_unnamed(int fd, int folder, const std::string &name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// The target has its new content under its name: told to the observer.
Code named() {
    detail::observe_commit_step(WriteStep::named);
    return Code::ok;
}

// The errors by which openat(O_TMPFILE) tells that the kernel or the file
// system has no unnamed files.
bool lacks_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == ENOENT || error == EINVAL;
}

// The folder a drive text's target lies in, made where missing, reached
// beneath the drives folder without following links.
Code open_drive_folder(const ResolvedPath &target, Descriptor &folder, std::string &name) {
    const std::vector<std::string> names = detail::components_of(target.beneath);
    // A drive letter and a file name at least.
    if (names.size() < 2) return CORVSEC_FAIL(Code::bad_argument, "the path names no file");
    name = names.back();
    Descriptor root;
    if (Code code = detail::make_missing_folders(target.drives_root, &root); code == Code::folder_not_private)
        return CORVSEC_FAIL(code, "the drives folder is not the caller's alone: another account owns it or may write in it");
    else CORVSEC_TRY(detail::record_open_failure(code));
    CORVSEC_TRY(detail::record_open_failure(
        detail::open_or_make_folder_beneath(root.get(), target.beneath.parent_path(), folder)));
    if (!is_callers_folder(folder.get()))
        return CORVSEC_FAIL(Code::folder_not_private,
                            "the drive folder is not the caller's alone: another account owns it or may write in it");
    return Code::ok;
}

Code open_host_folder(const fs::path &target, Descriptor &folder, std::string &name) {
    if (target.empty() || !target.has_filename()) return CORVSEC_FAIL(Code::bad_argument, "the path names no file");
    fs::path folder_path = target.parent_path();
    if (folder_path.empty()) folder_path = ".";
    name = target.filename().string();
    folder.reset(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() ? Code::ok : CORVSEC_FAIL(Code::file_error, "cannot open the output file's folder");
}

// protected_file when the target's folder lies in one of `places`, its name
// is a protected one there, or what it names now (a link followed) is a
// protected file.
Code refuse_protected_target(const ProtectedPlaces &places, int folder, const std::string &name,
                             const Target &target) {
    if (!target.exists) return detail::refuse_protected_output(places, folder, name, nullptr);
    if (!S_ISLNK(target.named.st_mode)) return detail::refuse_protected_output(places, folder, name, &target.named);
    struct stat reached {};
    const bool reaches = ::fstatat(folder, name.c_str(), &reached, 0) == 0;
    return detail::refuse_protected_output(places, folder, name, reaches ? &reached : nullptr);
}

}  // namespace

Code AtomicWriter::create(const ResolvedPath &target, const ProtectedPlaces *places, AtomicWriter &out) {
    Descriptor folder;
    std::string name;
    if (target.drive) CORVSEC_TRY(open_drive_folder(target, folder, name));
    else CORVSEC_TRY(open_host_folder(target.path, folder, name));
    const Target existing = target_at(folder.get(), name);
    // A drive text's target must not be a link either.
    if (target.drive && existing.exists && S_ISLNK(existing.named.st_mode))
        return CORVSEC_FAIL(Code::link_refused, "the output file is a symbolic link");
    if (places != nullptr)
        CORVSEC_TRY(refuse_protected_target(*places, folder.get(), name, existing));

    std::string prefix = temporary_prefix(name);
    remove_stale_temporaries(folder.get(), prefix);
    const mode_t mode = mode_for(existing);
    AtomicWriter writer(std::move(folder), std::move(name), std::move(prefix), existing.exists);
    CORVSEC_TRY(writer.open(mode));
    out = std::move(writer);
    return Code::ok;
}

Code AtomicWriter::create(const fs::path &target, AtomicWriter &out) {
    return create(ResolvedPath{target, false, {}, {}}, nullptr, out);
}

AtomicWriter::AtomicWriter(Descriptor folder, std::string name, std::string prefix, bool replaces)
    : folder_(std::move(folder)), name_(std::move(name)), prefix_(std::move(prefix)), replaces_(replaces) {}

AtomicWriter::~AtomicWriter() { discard(); }

AtomicWriter::AtomicWriter(AtomicWriter &&other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      prefix_(std::move(other.prefix_)),
      file_(std::move(other.file_)),
      replaces_(other.replaces_),
      temporary_(std::move(other.temporary_)),
      failed_(other.failed_) {
    other.temporary_.clear();
}

AtomicWriter &AtomicWriter::operator=(AtomicWriter &&other) noexcept {
    if (this != &other) {
        discard();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        prefix_ = std::move(other.prefix_);
        file_ = std::move(other.file_);
        replaces_ = other.replaces_;
        temporary_ = std::move(other.temporary_);
        other.temporary_.clear();
        failed_ = other.failed_;
    }
    return *this;
}

void AtomicWriter::discard() noexcept {
    // Removed while still locked, so that no other writer takes it for stale.
    if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
    temporary_.clear();
}

// An unnamed file, or a named temporary where there are none; locked, and of
// the mode the target is to have.
Code AtomicWriter::open(mode_t mode) {
    if (!detail::named_temporaries_forced()) {
        file_.reset(::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!file_.valid() && !lacks_unnamed_files(errno))
            return CORVSEC_FAIL(Code::file_error, "cannot make the output's unnamed file");
    }
    for (int attempt = 0; !file_.valid() && attempt < kSlotPasses; ++attempt) {
        std::string name = take_slot(folder_.get(), prefix_, [&](const std::string &at) {
            file_.reset(::openat(folder_.get(), at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
            return file_.valid();
        });
        if (name.empty()) return CORVSEC_FAIL(Code::file_error, "cannot make the output's temporary file");
        // Another writer may have taken it for stale before it was locked.
        if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0 && names_file(folder_.get(), name, file_.get()))
            temporary_ = std::move(name);
        else
            file_.reset();
    }
    if (!file_.valid() || ::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fchmod(file_.get(), mode) != 0)
        return CORVSEC_FAIL(Code::file_error, "cannot make the output's temporary file");
    return Code::ok;
}

Code AtomicWriter::write(ByteView data) {
    if (!file_.valid() || failed_) return CORVSEC_FAIL(Code::file_error, "the output file is not open");
    if (!write_all(file_.get(), data)) {
        failed_ = true;
        return CORVSEC_FAIL(Code::file_error, "cannot write the output file");
    }
    return Code::ok;
}

Code AtomicWriter::commit() {
    if (!file_.valid() || failed_) return CORVSEC_FAIL(Code::file_error, "the output file is not open");
    failed_ = true;  // one commit only
    if (!flush(file_.get(), WriteStep::file_flushed))
        return CORVSEC_FAIL(Code::file_error, "cannot flush the output file");
    CORVSEC_TRY(name_file());
    file_.reset();
    if (!flush(folder_.get(), WriteStep::folder_flushed))
        return CORVSEC_FAIL(Code::file_error, "cannot flush the output file's folder");
    return Code::ok;
}

Code AtomicWriter::name_file() {
    if (temporary_.empty()) {
        // A new target gets its name at once; an existing one (or one made
        // meanwhile) is replaced through a temporary name, as linkat never
        // replaces.
        if (!replaces_) {
            if (link_unnamed(file_.get(), folder_.get(), name_)) return named();
            if (errno != EEXIST) return CORVSEC_FAIL(Code::file_error, "cannot name the output file");
        }
        // The unnamed file is locked already: its temporary name is held
        // from the moment it is made.
        temporary_ = take_slot(folder_.get(), prefix_,
                               [&](const std::string &at) { return link_unnamed(file_.get(), folder_.get(), at); });
        if (temporary_.empty()) return CORVSEC_FAIL(Code::file_error, "cannot name the output file");
    }
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
        return CORVSEC_FAIL(Code::file_error, "cannot rename the output file over its target");
    temporary_.clear();
    return named();
}

Code write_file_atomic(const fs::path &path, ByteView data) {
    AtomicWriter writer;
    CORVSEC_TRY(AtomicWriter::create(path, writer));
    CORVSEC_TRY(writer.write(data));
    return writer.commit();
}

Code make_private_folders(const fs::path &path) {
    return detail::record_open_failure(detail::make_missing_folders(path, nullptr));
}

}  // namespace corvsec::files
