#include "runner/scratch.h"

#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <thread>

std::filesystem::path make_scratch_dir(const std::filesystem::path &parent, const std::string &prefix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i)
            name += letters[pick(source)];
        std::error_code error;
        // create_directory is false, without an error, when the name is taken.
        if (std::filesystem::create_directory(parent / name, error))
            return parent / name;
        if (error)
            return {};
    }
    return {};
}

bool remove_scratch_dir(const std::filesystem::path &dir)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (!error)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void set_environment(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv((std::string(name) + "=" + value).c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unset_environment(const char *name)
{
#ifdef _WIN32
    _putenv((std::string(name) + "=").c_str());  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}
