#include "store_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/store_layout.h"

namespace corvsec::tool {
namespace {

namespace fs = std::filesystem;

std::string mode_text(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string system_reason() { return std::strerror(errno); }

}  // namespace

std::string writers_besides_owner(unsigned mode) {
    const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
    if (group && others) return "the group and others";
    if (others) return "others";
    if (group) return "the group";
    return "";
}

StoreAccess examine_store(const fs::path &dir) {
    StoreAccess access;
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
        if (errno != ENOENT) {
            access.exists = true;  // something stands in the way of looking
            access.problems.push_back("cannot reach the store folder " + dir.string() + ": " + system_reason());
        }
        return access;
    }
    access.exists = true;
    if (!S_ISDIR(folder.st_mode)) {
        access.problems.push_back("the store path " + dir.string() + " is not a folder but " +
                                  (S_ISREG(folder.st_mode) ? "a file" : "another kind of file") +
                                  ": point CORVSEC_STORE (or --store) at the store folder");
        return access;
    }
    if (folder.st_uid != ::geteuid())
        access.warnings.push_back("the store folder " + dir.string() + " belongs to another account (uid " +
                                  std::to_string(folder.st_uid) + "): what a run writes there becomes yours");
    if (::access(dir.c_str(), R_OK | X_OK) != 0) {
        access.problems.push_back("cannot open the store folder " + dir.string() + " (mode " +
                                  mode_text(folder.st_mode) + "): " + system_reason());
        return access;
    }
    if (::access(dir.c_str(), W_OK) != 0)
        access.problems.push_back("cannot write in the store folder " + dir.string() + " (mode " +
                                  mode_text(folder.st_mode) + "): " + system_reason() +
                                  "; a run writes tries.dat there at V_CODE");
    if (const std::string writers = writers_besides_owner(folder.st_mode); !writers.empty())
        access.warnings.push_back("the store folder " + dir.string() + " can be written by " + writers + " (mode " +
                                  mode_text(folder.st_mode) + "): they could replace the store; chmod 700 it");

    for (const char *name : {store::kPublicFileName, store::kPrivateFileName, store::kTriesFileName,
                             store::kLockFileName}) {
        const fs::path file = dir / name;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) continue;  // a missing file is the library's to tell
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            access.problems.push_back("cannot read " + file.string() + " (mode " + mode_text(status.st_mode) +
                                      "): " + system_reason());
            continue;
        }
        ::close(fd);
        if (const std::string writers = writers_besides_owner(status.st_mode); !writers.empty())
            access.warnings.push_back(file.string() + " can be written by " + writers + " (mode " +
                                      mode_text(status.st_mode) + ")");
    }
    return access;
}

std::string log_fault(const fs::path &file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return "";
    }
    if (errno != ENOENT) return file.string() + ": " + system_reason();
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot make " + file.string() + " in " + folder.string() + ": " + system_reason();
    return "";
}

}  // namespace corvsec::tool
