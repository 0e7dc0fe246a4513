// What the system says about a key store folder and its files, before the
// library is asked: whether the caller can reach, read and write them as a
// run needs, and who else can write them. Each finding names the path and
// the system's reason, so that an unreadable, foreign or misplaced store is
// never taken for a missing one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvsec::tool {

struct StoreAccess {
    bool exists = false;                // something is at the path
    std::vector<std::string> problems;  // what would stop the library using it
    std::vector<std::string> warnings;  // what others could do to it
};

// The store folder `dir` and its files (public.dat, private.dat, tries.dat,
// lock): a folder it can list and write (a run counts each try in
// tries.dat, written beside the old one and renamed), files it can read;
// warnings for a folder of another account, and for a folder or file that
// the group or others can write.
StoreAccess examine_store(const std::filesystem::path &dir);

// Why a file cannot be appended to as the library's log is ("" when it
// can): the file, or the folder a new one would be made in.
std::string log_fault(const std::filesystem::path &file);

// "the group and others", "others" or "the group" when the mode lets them
// write, else "".
std::string writers_besides_owner(unsigned mode);

}  // namespace corvsec::tool
