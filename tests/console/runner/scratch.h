// Scratch folders and environment variables for the tests, the same on
// Linux and Windows.
#ifndef CORVCHK_TESTS_CONSOLE_SCRATCH_H
#define CORVCHK_TESTS_CONSOLE_SCRATCH_H

#include <filesystem>
#include <string>

// A new, empty folder `prefix` + a random suffix inside `parent`; an empty
// path when none can be made.
std::filesystem::path make_scratch_dir(const std::filesystem::path &parent, const std::string &prefix);

// Removes the folder and everything in it; false when it cannot. A child
// process that has just ended may hold its current folder a moment longer
// (under wine), so a refused removal is tried again for a few seconds.
bool remove_scratch_dir(const std::filesystem::path &dir);

void set_environment(const char *name, const std::string &value);
void unset_environment(const char *name);

#endif
