/*
 * Turns the text of a devices file into a list of entries and looks up one device by name. The
 * text is cut into lines and fed to a parser that gathers settings into one open entry, which is
 * checked and stored when the next section starts or the text ends; finish() must therefore follow
 * the last line. The first problem stops the parse and leaves the caller's list empty. A lookup
 * reads the file afresh each time, unless the name is itself a PKCS#11 URI, which is resolved
 * directly.
 */
#include "token/devices_file.h"

#include <algorithm>
#include <cstdlib>

#include "files/files.h"
#include "files/locations.h"
#include "token/pkcs11_uri.h"

namespace corvsec::token {
namespace {

namespace fs = std::filesystem;

// The messages in read_devices_file() and section() spell out these two limits in words and must
// change with them.
constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr std::size_t kMaxNameSize = 32;

// The text without the blanks (space, tab, CR) at either end.
std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// There is no quoting or escaping, so a '#' ends the line even inside a value: `token = card#2`
// reads as `token = card`.
std::string_view without_comment(std::string_view line) {
    const std::size_t hash = line.find('#');
    return hash == std::string_view::npos ? line : line.substr(0, hash);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameSize || name == "DISK") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and count as control characters, refusing UTF-8 names. The length limit counts bytes.
        return c == '[' || c == ']' || c == '#' || c == '=' || c == ' ' || c == '\t' ||
               static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Keeps references to the caller's list and message, which must outlive it. `current_` is an entry
// under construction only while `open_` is set.
class Parser {
public:
    Parser(std::vector<DeviceEntry> &entries, std::string &problem)
        : entries_(entries), problem_(problem) {}

    bool line(std::string_view raw, int number) {
        number_ = number;
        const std::string_view text = trim_blanks(without_comment(raw));
        if (text.empty()) return true;
        if (text.front() == '[') return section(text);
        return assignment(text);
    }

    bool finish() { return close_entry(); }

private:
    bool fail(const std::string &what) { return fail_at(number_, what); }
    bool fail_at(int line, const std::string &what) {
        problem_ = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    bool section(std::string_view text) {
        if (text.back() != ']') return fail("a section is [NAME]");
        // The previous entry is stored before the search for duplicates, so two adjacent sections
        // of the same name are caught as well.
        if (!close_entry()) return false;
        // The text starts with '[' and ends with ']', so it has at least two characters and the
        // length cannot wrap. `[]` gives an empty name, which valid_name() refuses.
        const std::string_view name = trim_blanks(text.substr(1, text.size() - 2));
        if (!valid_name(name))
            return fail("a device name is 1 to 32 characters without blanks, brackets, '#' "
                        "or '=', and not DISK");
        for (const DeviceEntry &entry : entries_)
            if (entry.name == name) return fail("device '" + std::string(name) + "' is named twice");
        current_ = DeviceEntry{};
        current_.name = std::string(name);
        current_.line = number_;
        open_ = true;
        return true;
    }

    bool assignment(std::string_view text) {
        // Only the first '=' splits the line, so a URI value keeps the '=' signs of its own
        // attributes.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) return fail("expected [NAME] or key = value");
        if (!open_) return fail("a setting before the first [NAME]");
        const std::string_view key = trim_blanks(text.substr(0, equals));
        const std::string_view value = trim_blanks(text.substr(equals + 1));
        if (value.empty()) return fail("'" + std::string(key) + "' has no value");
        if (key == "uri") return uri_assignment(value);
        std::string *slot = nullptr;
        if (key == "module") slot = &current_.module;
        else if (key == "token") slot = &current_.label;
        else if (key == "serial") slot = &current_.serial;
        else return fail("unknown key '" + std::string(key) + "' (module, token, serial or uri)");
        // An empty slot means "not set yet", which holds because empty values were refused above.
        // After a `uri` line, this also refuses a plain setting for any field the URI has filled.
        if (!slot->empty()) return fail("'" + std::string(key) + "' is set twice");
        *slot = std::string(value);
        return true;
    }

    // "uri = pkcs11:...": the module and the token in one PKCS#11 URI.
    bool uri_assignment(std::string_view value) {
        // The URI is decoded into a separate entry, so that `current_` keeps its name and line,
        // and its fields change only once the checks have passed.
        DeviceEntry named;
        std::string why;
        if (device_entry_from_uri(value, named, why) != Code::ok) return fail(why);
        if (!current_.module.empty() || !current_.label.empty() || !current_.serial.empty())
            return fail("'uri' names the module and the token: no module, token or serial beside it");
        current_.module = std::move(named.module);
        current_.label = std::move(named.label);
        current_.serial = std::move(named.serial);
        return true;
    }

    bool close_entry() {
        // Nothing is open at the first section or in a text without sections, and neither is an
        // error.
        if (!open_) return true;
        open_ = false;
        // An incomplete entry is reported at its section line.
        const int line = current_.line;
        if (current_.module.empty()) return fail_at(line, "device '" + current_.name + "' has no module");
        // A bare name such as `foo.so` passes, as does `/usr/lib/foo.so`; `lib/foo.so` is refused.
        if (current_.module.find('/') != std::string::npos && current_.module.front() != '/')
            return fail_at(line, "a module path must be absolute");
        // The two sides are equal when both fields are empty or both are set, so one test refuses
        // both cases.
        if (current_.label.empty() == current_.serial.empty())
            return fail_at(line, "device '" + current_.name + "' needs exactly one of token and serial");
        // This leaves `current_` moved from; section() assigns a fresh entry before any setting
        // can reach it again.
        entries_.push_back(std::move(current_));
        return true;
    }

    std::vector<DeviceEntry> &entries_;
    std::string &problem_;
    DeviceEntry current_;
    bool open_ = false;
    int number_ = 0;
};

}  // namespace

Code parse_devices_text(std::string_view text, std::vector<DeviceEntry> &entries,
                        std::string &problem) {
    entries.clear();
    problem.clear();
    // Entries are collected here and handed over only after finish(), so a bad last line does not
    // leave the caller with half a list.
    std::vector<DeviceEntry> parsed;
    Parser parser(parsed, problem);
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        ++number;
        // Checked on the raw line, so a NUL inside a comment is refused too.
        if (raw.find('\0') != std::string_view::npos) {
            problem = "line " + std::to_string(number) + ": a NUL byte";
            return Code::devices_file_invalid;
        }
        if (!parser.line(raw, number)) return Code::devices_file_invalid;
        // Without this break, `end + 1` would wrap to 0 for a last line with no newline, and the
        // loop would read that line forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (!parser.finish()) return Code::devices_file_invalid;
    entries = std::move(parsed);
    return Code::ok;
}

Code read_devices_file(const fs::path &path, std::vector<DeviceEntry> &entries,
                       std::string &problem) {
    entries.clear();
    problem.clear();
    if (path.empty()) return Code::ok;
    Bytes bytes;
    // No devices file: no token devices.
    const files::SmallFileCodes codes{.missing = Code::ok, .too_large = Code::devices_file_invalid};
    if (Code code = files::read_small_file(path, kMaxFileSize, bytes, codes); code != Code::ok) {
        // Every read failure ends as devices_file_invalid; only `problem` tells an oversized file
        // from an unreadable one.
        problem = code == Code::devices_file_invalid ? "larger than 64 KiB" : "cannot be read";
        return Code::devices_file_invalid;
    }
    return parse_devices_text(as_text(bytes), entries, problem);
}

Code find_device_entry(std::string_view name, DeviceEntry &out) {
    std::string problem;
    return find_device_entry(name, out, problem);
}

Code find_device_entry(std::string_view name, DeviceEntry &out, std::string &problem) {
    // Tested before the file is read, so a URI works even when the devices file is missing or
    // invalid.
    if (is_pkcs11_uri(name)) return device_entry_from_uri(name, out, problem);
    std::vector<DeviceEntry> entries;
    CORVSEC_TRY(read_devices_file(files::locations().devices_file, entries, problem));
    for (DeviceEntry &entry : entries)
        if (entry.name == name) {
            out = std::move(entry);
            return Code::ok;
        }
    // `problem` is empty here, since the file was read without error; the code alone says that the
    // name is not listed.
    return Code::unknown_device;
}

}  // namespace corvsec::token
