/*
 * Gives tests their fixed bytes, files, environment and child processes. The file writers share
 * one path, in which text is viewed as bytes and written unchanged. Folders and environment
 * variables are tied to an object's lifetime, so leaving the scope undoes them even when a test
 * ends early. A child process is wired to three pipes, replaced by the wanted program, read until
 * its output closes and then reaped for its status.
 */
#include "support/test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace corvsec::support {

namespace fs = std::filesystem;

std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        // The high half of the byte comes first: 0xAF gives index 10, "a", then index 15, "f".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes unhex(std::string_view text) {
    Bytes out;
    // Testing i + 1 keeps a full pair in reach, so "abc" yields the single byte 0xab and an empty
    // text yields none. A pair such as "zz" makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Borrows the characters, so the text must outlive the view.
ByteView view(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

Bytes stepped_bytes(std::size_t size, std::uint8_t first, std::uint8_t step) {
    Bytes bytes(size);
    // The cast does the wrapping: first 250 and step 3 give 250, 253, 0, 3.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * step);
    return bytes;
}

TempFolder::TempFolder(std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, which afterwards holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder " + pattern);
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Bytes read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, ByteView bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path &path, std::string_view text) { write_bytes(path, view(text)); }

std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    // Takes direct entries only, in no set order, hence the sort.
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnvironment::ScopedEnvironment(const std::string &name, std::optional<std::string> value) {
    set(name, std::move(value));
}

ScopedEnvironment::~ScopedEnvironment() {
    // An empty saved value means the variable was unset, which differs from set to "", so it is
    // removed.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnvironment::set(const std::string &name, std::optional<std::string> value) {
    // Only the first touch is saved: with X at "a", setting "b" then "c" still restores "a".
    bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto &s) { return s.first == name; });
    if (!seen) {
        const char *old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

void point_library_at(ScopedEnvironment &environment, const fs::path &drives, const fs::path &store) {
    environment.set("CORVSEC_DRIVES", drives.string());
    environment.set("CORVSEC_STORE", store.string());
    environment.set("CORVSEC_LOG", std::nullopt);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

void exec_program(const std::string &program, const std::vector<std::string> &arguments,
                  const std::vector<std::string> &environment) {
    // The arrays borrow the strings' own storage and end in the null pointer execve requires. The
    // program is also argv[0].
    std::vector<char *> argv{const_cast<char *>(program.c_str())}, envp;
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &environment, const std::string &input) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The duplicates on 0, 1 and 2 stay open. If the child kept in[1], its own standard input
        // would never reach its end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        exec_program(program, arguments, environment);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    ProgramRun result;
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace corvsec::support
