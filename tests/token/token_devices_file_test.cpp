// The devices file: what it accepts, and the line it names for what it
// refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "token/devices_file.h"

namespace {

using corvsec::Code;
using corvsec::token::DeviceEntry;
using corvsec::token::parse_devices_text;

TEST(DevicesFile, ReadsEntriesWithCommentsBlanksAndBothTokenForms) {
    // The sample mixes a trailing comment after a header, an indented setting, `=` with and
    // without blanks around it, a CRLF ending and a last line with no newline.
    const std::string text =
        "# devices\n"
        "\n"
        "[CARD]   # the smart card\n"
        "  module = softhsm2\n"
        "token=corvsec test  \r\n"
        "[HSM-2]\n"
        "module = /usr/lib/x86_64-linux-gnu/pkcs11/hsm.so\n"
        "serial = 0123456789abcdef";
    std::vector<DeviceEntry> entries;
    std::string problem;
    ASSERT_EQ(parse_devices_text(text, entries, problem), Code::ok) << problem;
    // Stops the test here on a wrong count, since the checks below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "CARD");
    EXPECT_EQ(entries[0].module, "softhsm2");
    // The blank inside the value stays, while the two blanks and the carriage return after it are
    // dropped.
    EXPECT_EQ(entries[0].label, "corvsec test");
    // An entry names its token by label or by serial, and the form not given stays empty.
    EXPECT_EQ(entries[0].serial, "");
    EXPECT_EQ(entries[1].name, "HSM-2");
    EXPECT_EQ(entries[1].module, "/usr/lib/x86_64-linux-gnu/pkcs11/hsm.so");
    EXPECT_EQ(entries[1].label, "");
    EXPECT_EQ(entries[1].serial, "0123456789abcdef");
}

TEST(DevicesFile, RefusesMalformedTextNamingTheLine) {
    struct Case {
        const char *what;
        std::string text;
        const char *line;
    };
    const std::string good = "module = softhsm2\ntoken = t\n";
    const Case cases[] = {
        {"setting before a section", "module = softhsm2\n", "line 1:"},
        {"unclosed section", "[CARD\n" + good, "line 1:"},
        {"empty name", "[]\n" + good, "line 1:"},
        {"name with a blank", "[MY CARD]\n" + good, "line 1:"},
        {"name DISK", "[DISK]\n" + good, "line 1:"},
        {"name too long", "[" + std::string(33, 'N') + "]\n" + good, "line 1:"},
        {"duplicate name", "[A]\n" + good + "[A]\n" + good, "line 4:"},
        {"unknown key", "[A]\n" + good + "slot = 1\n", "line 4:"},
        {"line without =", "[A]\nmodule softhsm2\n", "line 2:"},
        {"empty value", "[A]\nmodule =\ntoken = t\n", "line 2:"},
        {"key twice", "[A]\n" + good + "token = u\n", "line 4:"},
        {"no module", "[A]\ntoken = t\n", "line 1:"},
        {"neither token nor serial", "[A]\nmodule = m\n", "line 1:"},
        {"both token and serial", "[A]\n" + good + "serial = 1\n", "line 1:"},
        {"relative module path", "[A]\nmodule = lib/m.so\ntoken = t\n", "line 1:"},
        {"NUL byte", std::string("[A]\nmodule = m\0\ntoken = t\n", 23), "line 2:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with one entry, so the emptiness check below proves that a refused text clears
        // the output.
        std::vector<DeviceEntry> entries{DeviceEntry{}};
        std::string problem;
        EXPECT_EQ(parse_devices_text(c.text, entries, problem), Code::devices_file_invalid);
        EXPECT_EQ(problem.rfind(c.line, 0), 0u) << problem;
        EXPECT_TRUE(entries.empty());
    }
}

TEST(DevicesFile, LookupByNameAndAMissingFile) {
    corvsec::support::TempFolder folder("corvsec_devices");
    corvsec::support::ScopedEnvironment environment("CORVSEC_DEVICES",
                                                    (folder.path() / "devices.conf").string());
    DeviceEntry entry;
    // The file does not exist yet, which counts as an unknown device and not as an invalid file.
    EXPECT_EQ(corvsec::token::find_device_entry("CARD", entry), Code::unknown_device);
    // Names that differ only in case are two separate entries, not a duplicate.
    corvsec::support::write_text(folder.path() / "devices.conf",
                                 "[CARD]\nmodule = m\ntoken = t\n[card]\nmodule = n\ntoken = u\n");
    ASSERT_EQ(corvsec::token::find_device_entry("card", entry), Code::ok);
    EXPECT_EQ(entry.module, "n");
    EXPECT_EQ(corvsec::token::find_device_entry("CAR", entry), Code::unknown_device);
    EXPECT_EQ(corvsec::token::find_device_entry("DISK", entry), Code::unknown_device);
    // The next lookup must see this new content, so a result from the earlier file may not be
    // reused.
    corvsec::support::write_text(folder.path() / "devices.conf", "[CARD\n");
    EXPECT_EQ(corvsec::token::find_device_entry("CARD", entry), Code::devices_file_invalid);
    // A folder where the file should be cannot be read.
    std::filesystem::remove(folder.path() / "devices.conf");
    // The file has to be removed first, because a directory cannot be created over it.
    std::filesystem::create_directory(folder.path() / "devices.conf");
    EXPECT_EQ(corvsec::token::find_device_entry("CARD", entry), Code::devices_file_invalid);
}

}  // namespace
