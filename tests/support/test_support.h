// Helpers shared by the test programs: hex text, byte views of text,
// temporary folders, scoped environment variables and whole-file reads and
// writes. test_support.cpp is compiled into every program, so it uses the
// core types only; helpers that need the store or crypto layer are inline in
// test_store.h and test_rsa_keys.h, for the programs that link that layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.h"

namespace corvsec::support {

// ---- Bytes and text ----------------------------------------------------------

// Lower-case hex, two digits a byte.
std::string hex(ByteView bytes);
// The bytes of an even-length hex text (either case); a trailing odd digit
// is ignored.
Bytes unhex(std::string_view text);

// The characters of a text as bytes: a view over the text itself, or a copy.
ByteView view(std::string_view text);
Bytes bytes_of(std::string_view text);
SecretBytes secret(std::string_view text);

// `size` bytes counting from `first` by `step`, modulo 256: fixed test data
// whose neighbouring bytes differ.
Bytes stepped_bytes(std::size_t size, std::uint8_t first, std::uint8_t step);

// ---- Files and folders -------------------------------------------------------

// A fresh folder below the temporary directory, named `prefix` and a unique
// suffix, removed with all it holds when the object goes. Throws when the
// folder cannot be made, so that no test runs without it.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
Bytes read_bytes(const std::filesystem::path &path);
std::string read_text(const std::filesystem::path &path);
// Creates or truncates the file and writes exactly these bytes.
void write_bytes(const std::filesystem::path &path, ByteView bytes);
void write_text(const std::filesystem::path &path, std::string_view text);

// The names in a folder, sorted: shows what a call left behind.
std::vector<std::string> names_in(const std::filesystem::path &folder);

// ---- Environment -------------------------------------------------------------

// Sets or clears environment variables, and puts back on destruction what
// each held before this object first touched it.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // value empty: the variable is cleared.
    ScopedEnvironment(const std::string &name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    void set(const std::string &name, std::optional<std::string> value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first value seen, per name
};

// ---- Child processes ---------------------------------------------------------

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Runs `program` with `arguments` and exactly `environment` ("NAME=value"
// entries), `input` on a pipe as its standard input, and captures its
// standard output and standard error.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &environment, const std::string &input);
// Replaces a child made by the caller with `program` (as run_program runs
// it); exits with 127 when it cannot.
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &arguments,
                               const std::vector<std::string> &environment);
// Everything left to read on `fd`.
std::string read_all(int fd);

// Points the library at these folders for as long as `environment` lives:
// CORVSEC_DRIVES and CORVSEC_STORE set, CORVSEC_LOG cleared (no log).
void point_library_at(ScopedEnvironment &environment, const std::filesystem::path &drives,
                      const std::filesystem::path &store);

}  // namespace corvsec::support
