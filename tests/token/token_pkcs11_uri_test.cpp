// PKCS#11 URIs as device names: what they give, what they refuse and why,
// and the devices file's "uri" key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "console_expectations.h"
#include "support/soft_token.h"
#include "token/devices_file.h"
#include "token/pkcs11_uri.h"

namespace {

using corvsec::Code;
using corvsec::token::DeviceEntry;
using corvsec::token::Pkcs11Uri;

// Covers a URI with attributes in both parts. The vendor attributes x-vendor and x-other are
// accepted and do not disturb the others, whereas an unknown name without the x- prefix is refused
// in the next test.
TEST(Pkcs11Uri, ReadsPathAndQueryAttributesPercentDecoded) {
    Pkcs11Uri uri;
    std::string problem;
    ASSERT_TRUE(corvsec::token::parse_pkcs11_uri(
        "pkcs11:token=My%20Token%3b1;serial=00ab;manufacturer=ACME%2C%20Inc.;model=X%2f1;x-vendor=v"
        "?module-path=/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so&x-other=1",
        uri, problem))
        << problem;
    // Decoding has to come after the split at semicolons: My%20Token%3b1 is cut out whole and then
    // becomes "My Token;1". Decoded first, the 1 would become an attribute of its own. Hex digits
    // count in either case, as %3b here and %2C in the manufacturer show.
    EXPECT_EQ(uri.token, "My Token;1");
    EXPECT_EQ(uri.serial, "00ab");
    EXPECT_EQ(uri.manufacturer, "ACME, Inc.");
    EXPECT_EQ(uri.model, "X/1");
    EXPECT_EQ(uri.module_path, "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so");
    EXPECT_EQ(uri.module_name, "");
}

struct Refused {
    const char *uri;
    const char *problem;  // a part of the problem told
};

TEST(Pkcs11Uri, DeviceEntryRefusesWhatNamesNoDeviceAndSaysWhy) {
    // Exactly one of module-name and module-path, and exactly one of token and serial, must be
    // given, so none and both draw the same message. A percent sign needs two hex digits after it,
    // which "a%2" and "a%zz" lack; %00 is refused although well formed, and so is a bare space.
    const Refused cases[] = {
        {"pkcs11token=a?module-name=m", "begins with 'pkcs11:'"},
        {"pkcs11:token=a", "one of module-name and module-path"},
        {"pkcs11:token=a?module-name=m&module-path=/m.so", "one of module-name and module-path"},
        {"pkcs11:token=a?module-path=lib/m.so", "absolute"},
        {"pkcs11:token=a?module-name=dir/m", "not a path"},
        {"pkcs11:?module-name=m", "one of token and serial"},
        {"pkcs11:token=a;serial=1?module-name=m", "one of token and serial"},
        {"pkcs11:token=a;model=X?module-name=m", "leave out manufacturer and model"},
        {"pkcs11:token=a;token=b?module-name=m", "'token' is given twice"},
        {"pkcs11:token=?module-name=m", "'token' has no value"},
        {"pkcs11:token=a%2?module-name=m", "percent-encoded"},
        {"pkcs11:token=a%zz?module-name=m", "percent-encoded"},
        {"pkcs11:token=a%00b?module-name=m", "percent-encoded"},
        {"pkcs11:token=a b?module-name=m", "percent-encoded"},
        {"pkcs11:token?module-name=m", "no attribute=value"},
        {"pkcs11:object=key;token=a?module-name=m", "not a token"},
        {"pkcs11:colour=red;token=a?module-name=m", "no attribute of a PKCS#11 URI's path"},
        {"pkcs11:token=a?module-name=m&pin-value=1234", "a PIN is never taken from a URI"},
        {"pkcs11:token=a?module-name=m&pin-source=file:/p", "a PIN is never taken from a URI"},
        {"pkcs11:token=a?module-name=m&colour=red", "no attribute of a PKCS#11 URI's query"},
    };
    for (const Refused &c : cases) {
        DeviceEntry entry;
        std::string problem;
        EXPECT_EQ(corvsec::token::device_entry_from_uri(c.uri, entry, problem), Code::devices_file_invalid) << c.uri;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.uri << ": " << problem;
        // The digits stand in the pin-value row alone, but the check runs for each row, since a
        // message may quote part of the URI.
        EXPECT_EQ(problem.find("1234"), std::string::npos) << "a PIN in the message: " << problem;
    }
}

TEST(Pkcs11Uri, NamesItsDeviceWithoutTheDevicesFile) {
    // A devices file that cannot be read would fail every look-up by name.
    ASSERT_EQ(setenv("CORVSEC_DEVICES", "/proc/self/mem", 1), 0);
    DeviceEntry entry;
    std::string problem;
    const std::string by_label = "pkcs11:token=corvsec-test?module-name=softhsm2";
    ASSERT_EQ(corvsec::token::find_device_entry(by_label, entry, problem), Code::ok) << problem;
    // The whole URI, as it was given, serves as the device's name.
    EXPECT_EQ(entry.name, by_label);
    EXPECT_EQ(entry.module, "softhsm2");
    EXPECT_EQ(entry.label, "corvsec-test");
    EXPECT_EQ(entry.serial, "");
    // The entry still holds the values of the first URI, so this look-up also shows that they are
    // replaced and not merged.
    ASSERT_EQ(corvsec::token::find_device_entry("pkcs11:serial=0a1b?module-path=/opt/hsm/p11.so", entry, problem),
              Code::ok)
        << problem;
    EXPECT_EQ(entry.module, "/opt/hsm/p11.so");
    EXPECT_EQ(entry.label, "");
    EXPECT_EQ(entry.serial, "0a1b");
    // The counter-check: an ordinary name does go to the devices file and fails there, so the two
    // look-ups above cannot have needed it.
    EXPECT_EQ(corvsec::token::find_device_entry("CARD", entry, problem), Code::devices_file_invalid);
    unsetenv("CORVSEC_DEVICES");
}

TEST(Pkcs11Uri, DevicesFileTakesAUriForModuleAndToken) {
    std::vector<DeviceEntry> entries;
    std::string problem;
    ASSERT_EQ(corvsec::token::parse_devices_text("[CARD]\nuri = pkcs11:token=corvsec%20test?module-name=softhsm2\n",
                                                 entries, problem),
              Code::ok)
        << problem;
    ASSERT_EQ(entries.size(), 1u);
    // In a devices file the name comes from the section and not from the URI, which supplies only
    // the module and the token.
    EXPECT_EQ(entries[0].name, "CARD");
    EXPECT_EQ(entries[0].module, "softhsm2");
    EXPECT_EQ(entries[0].label, "corvsec test");

    const struct {
        const char *text;
        const char *problem;
    } refused[] = {
        {"[CARD]\nmodule = softhsm2\nuri = pkcs11:token=a?module-name=m\n", "line 3: 'uri' names the module and the token"},
        {"[CARD]\nuri = pkcs11:token=a?module-name=m\ntoken = b\n", "line 3: 'token' is set twice"},
        {"[CARD]\nuri = pkcs11:token=a\n", "line 2: PKCS#11 URI: give the module"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(corvsec::token::parse_devices_text(c.text, entries, problem), Code::devices_file_invalid) << c.text;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
}

}  // namespace

namespace {

using namespace corvsec::support;

// A provisioned SoftHSMv2 token named by a URI alone, with a devices file
// that does not name it: the tool tells its state and the console passes
// its whole self-test, as corvchk-report reads it.
TEST(Pkcs11UriDevice, ToolAndConsoleTakeTheTokenByItsUri) {
    if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
    SoftToken token;
    std::string detail;
    ASSERT_EQ(token.provision(corvsec::device::Profile::short_key, detail), 0) << detail;
    // The file is overwritten after provisioning, so from here on the URI is the only way to the
    // token.
    token.write_devices("# no entries\n");
    // The label goes in without percent-encoding, so kTokenLabel must hold no character that needs
    // it; a space, for one, would be refused. In the commands below the URI stands in single
    // quotes, as the shell would otherwise treat its question mark as a pattern.
    const std::string uri = std::string("pkcs11:token=") + kTokenLabel + "?module-name=softhsm2";
    const std::string env = "env -u LD_LIBRARY_PATH -u CORVSEC_LOG " + token.environment_prefix() +
                            " CORVSEC_DRIVES='" + token.drives().string() + "' ";

    const auto joined = [](const corvsec::e2e::CommandOutput &out) {
        std::string text;
        for (const std::string &line : out.lines) text += line + "\n";
        return text;
    };
    const corvsec::e2e::CommandOutput status =
        corvsec::e2e::run_command(env + "'" CORVCHK_BIN_DIR "/corvsec-tool' status --device '" + uri + "' 2>&1");
    EXPECT_EQ(status.exit_status, 0) << joined(status);
    EXPECT_NE(joined(status).find(std::string("token label: ") + kTokenLabel), std::string::npos) << joined(status);

    // The exit status of a pipeline is that of its last command, so run.exit_status is the verdict
    // of corvchk-report. The 2>&1 belongs to that command too and does not feed the console's
    // error output into the report.
    const corvsec::e2e::CommandOutput run = corvsec::e2e::run_command(
        env + "'" CORVCHK_BIN_DIR "/corvchk' '" + uri + "' " + kUserPin + " | '" CORVCHK_BIN_DIR
        "/corvchk-report' --profile short 2>&1");
    EXPECT_EQ(run.exit_status, 0) << joined(run);
    // The whole output is compared, so any further line, such as a warning, fails the test.
    EXPECT_EQ(joined(run), "21 of 21 steps passed (device " + uri + ", short-key profile)\n");
}

}  // namespace
