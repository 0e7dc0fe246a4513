// Where the library keeps per-user data, and how a drive-letter path text
// ("c:\dir\name") maps onto a folder under the drives root.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/failure.h"
#include "files/files.h"
#include "files/folder_access.h"
#include "files/locations.h"

namespace corvsec::files {
namespace {

namespace fs = std::filesystem;

// The value of an environment variable, or empty when unset.
std::string environment_value(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// True for "/", "//" and the like: a folder that must never serve as a root
// for the library's own files.
bool is_filesystem_root(const fs::path &path) {
    return path.has_root_directory() && path.relative_path().empty();
}

// An absolute, non-root folder named by the variable, or empty.
fs::path absolute_folder_from(const char *name) {
    fs::path path(environment_value(name));
    if (path.empty() || !path.is_absolute() || is_filesystem_root(path)) return {};
    return path;
}

// The home folder of the user's account, for processes started without HOME.
fs::path account_home_folder() {
    const struct passwd *entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return {};
    fs::path home(entry->pw_dir);
    if (!home.is_absolute() || is_filesystem_root(home)) return {};
    return home;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_drive_text(std::string_view text) {
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

char lower_case_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits what follows "X:" into its components. A single leading separator
// names the drive's top folder ("c:\a" and "c:a" both mean a in drive c);
// every component must then be a real name.
Code split_drive_components(std::string_view rest, std::vector<std::string_view> &components) {
    if (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return CORVSEC_FAIL(Code::bad_argument, "a drive path text names no file");
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        std::string_view component = rest.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return CORVSEC_FAIL(Code::bad_argument, "a drive path text has an empty, . or .. component");
        components.push_back(component);
        if (end == rest.size()) return Code::ok;
        start = end + 1;
    }
}

}  // namespace

namespace detail {

// $TMPDIR/corvsec-<uid>. The temporary directory is shared with every
// account: a folder of that name that is a link, another account's, or open
// to others is refused (empty path). One that does not exist yet is made
// private by whoever creates it (make_private_folders).
fs::path temporary_user_folder() {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error || temp.empty() || is_filesystem_root(temp)) temp = "/tmp";
    fs::path folder = temp / ("corvsec-" + std::to_string(static_cast<unsigned long>(::getuid())));
    // Examined through the folder itself, never through a link to another.
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? folder : fs::path();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fs::path();
    return require_private_folder(info) == Code::ok ? folder : fs::path();
}

}  // namespace detail

fs::path user_data_dir() {
    if (fs::path xdg = absolute_folder_from("XDG_DATA_HOME"); !xdg.empty()) return xdg / "corvsec";
    if (fs::path home = absolute_folder_from("HOME"); !home.empty())
        return home / ".local" / "share" / "corvsec";
    if (fs::path home = account_home_folder(); !home.empty())
        return home / ".local" / "share" / "corvsec";
    return detail::temporary_user_folder();
}

fs::path user_config_home() {
    if (fs::path xdg = absolute_folder_from("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
    if (fs::path home = absolute_folder_from("HOME"); !home.empty()) return home / ".config";
    if (fs::path home = account_home_folder(); !home.empty()) return home / ".config";
    return {};
}

fs::path drives_root() { return locations().drives; }

Code resolve_path(std::string_view text, ResolvedPath &out) {
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return CORVSEC_FAIL(Code::bad_argument, "a path text is empty or holds a NUL");
    if (!is_drive_text(text)) {
        out = ResolvedPath{fs::path(std::string(text)), false, {}, {}};
        return Code::ok;
    }
    std::vector<std::string_view> components;
    CORVSEC_TRY(split_drive_components(text.substr(2), components));
    fs::path root = drives_root();
    if (root.empty()) return CORVSEC_FAIL(Code::folder_not_private, "no private data folder holds the drives");
    fs::path beneath(std::string(1, lower_case_letter(text[0])));
    for (std::string_view component : components) beneath /= std::string(component);
    out = ResolvedPath{root / beneath, true, root, beneath};
    return Code::ok;
}

Code resolve_path(std::string_view text, fs::path &out) {
    ResolvedPath resolved;
    CORVSEC_TRY(resolve_path(text, resolved));
    out = std::move(resolved.path);
    return Code::ok;
}

}  // namespace corvsec::files
