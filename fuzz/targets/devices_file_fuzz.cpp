// The devices file (token/devices_file.h): parse_devices_text, and
// read_devices_file over the same bytes in a file. Properties:
//  - parsing gives ok or devices_file_invalid; on failure there are no
//    entries and the problem names its line ("line N: ..."), on success the
//    problem is empty;
//  - every entry keeps the documented rules: its name is 1 to 32 characters
//    without blanks, control characters, brackets, '#' or '=', and not DISK;
//    no two entries share a name; it has a module, and a module naming a path
//    names an absolute one; exactly one of label and serial is set; no value
//    holds a '#', a line break or a NUL, or starts or ends with a blank; entry
//    lines are increasing;
//  - the entries written out again one key per line parse back to the same
//    entries;
//  - reading the bytes from a file gives the same answer.
#include <set>

#include "fuzz_support.h"
#include "token/devices_file.h"

using namespace corvsec;
using token::DeviceEntry;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 32 || name == "DISK") return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ' || c == '[' || c == ']' || c == '#' || c == '=') return false;
    }
    return true;
}

bool valid_value(const std::string &value) {
    if (value.empty()) return true;
    return value.find_first_of(std::string("#\n\0", 3)) == std::string::npos && !blank(value.front()) &&
           !blank(value.back());
}

void check_entries(const std::vector<DeviceEntry> &entries) {
    std::set<std::string> names;
    int line = 0;
    for (const DeviceEntry &entry : entries) {
        FUZZ_CHECK(valid_name(entry.name));
        FUZZ_CHECK(names.insert(entry.name).second);
        FUZZ_CHECK(!entry.module.empty() && valid_value(entry.module));
        FUZZ_CHECK(entry.module.find('/') == std::string::npos || entry.module.front() == '/');
        FUZZ_CHECK(entry.label.empty() != entry.serial.empty());
        FUZZ_CHECK(valid_value(entry.label) && valid_value(entry.serial));
        FUZZ_CHECK(entry.line > line);
        line = entry.line;
    }
}

std::string written_out(const std::vector<DeviceEntry> &entries) {
    std::string text = "# written again\n";
    for (const DeviceEntry &entry : entries) {
        text += "[" + entry.name + "]\nmodule = " + entry.module + "\n";
        text += entry.label.empty() ? "serial = " + entry.serial + "\n" : "token = " + entry.label + "\n";
    }
    return text;
}

bool same_entries(const std::vector<DeviceEntry> &a, const std::vector<DeviceEntry> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].module != b[i].module || a[i].label != b[i].label ||
            a[i].serial != b[i].serial)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<DeviceEntry> entries{DeviceEntry{}};
    std::string problem = "left over";
    const Code code = token::parse_devices_text(text, entries, problem);
    FUZZ_CHECK(code == Code::ok || code == Code::devices_file_invalid);
    if (code != Code::ok) {
        FUZZ_CHECK(entries.empty());
        FUZZ_CHECK(problem.rfind("line ", 0) == 0);
    } else {
        FUZZ_CHECK(problem.empty());
        check_entries(entries);
        std::vector<DeviceEntry> again;
        FUZZ_CHECK(token::parse_devices_text(written_out(entries), again, problem) == Code::ok);
        FUZZ_CHECK(same_entries(entries, again));
    }

    if (size > 64 * 1024) return 0;  // a larger file is refused before it is parsed
    const std::filesystem::path path = fuzz::scratch_dir() / "devices.conf";
    fuzz::write_file(path, ByteView(data, size));
    std::vector<DeviceEntry> from_file;
    std::string file_problem;
    FUZZ_CHECK(token::read_devices_file(path, from_file, file_problem) == code);
    FUZZ_CHECK(same_entries(entries, from_file) && file_problem == problem);
    return 0;
}
