// corvsec-tool with token devices: the devices file as the tool reads it,
// and init --device, status --device and devices against throw-away
// SoftHSMv2 tokens. The tool runs as a child process with its own
// environment, so that nothing reaches the real home folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "support/test_support.h"

namespace corvsec {
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(CORVCHK_BIN_DIR) + "/corvsec-tool";

constexpr char kLabel[] = "corvsec-test";
constexpr char kUserPin[] = "731946";
constexpr char kSoPin[] = "5678";
constexpr char kAdminCode[] = "admin-48262";
// The PIN, then the administrator code, one per line.
const std::string kCodes = std::string(kUserPin) + "\n" + kAdminCode + "\n";

using ToolRun = support::ProgramRun;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }


// The lines of an entry in the devices listing: from "NAME\n" to the next
// blank line.
std::string entry_block(const std::string &listing, const std::string &name) {
    const std::size_t start = listing.find("\n" + name + "\n");
    if (start == std::string::npos) return {};
    const std::size_t end = listing.find("\n\n", start + 1);
    return listing.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

class ToolTokenTest : public ::testing::Test {
protected:
    fs::path devices_file() const { return root_ / "devices.conf"; }
    fs::path default_escrow_file() const { return root_ / "data" / "corvsec" / "CARD.escrow.pem"; }
    void write_devices(const std::string &text) const { support::write_text(devices_file(), text); }

    // Runs the tool with `input` on a pipe as its standard input.
    ToolRun run(const std::vector<std::string> &arguments, const std::string &input = "") const {
        std::vector<std::string> env;
        for (const auto &[name, value] : environment_) env.push_back(name + "=" + value);
        return support::run_program(kTool, arguments, env, input);
    }

    const support::TempFolder folder_{"tool_token"};
    const fs::path root_ = folder_.path();
    // The child's environment: everything below the test's folder.
    std::map<std::string, std::string> environment_ = {
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"CORVSEC_STORE", (root_ / "store").string()},
        {"CORVSEC_DEVICES", devices_file().string()},
        {"SOFTHSM2_CONF", (root_ / "softhsm2.conf").string()},
        {"PATH", "/usr/bin:/bin"},
    };
};

// ---- The devices file, without any token -------------------------------------

TEST_F(ToolTokenTest, MalformedDevicesFileFailsWithItsLine) {
    struct Case {
        const char *text;
        const char *line;
    };
    const Case cases[] = {
        {"[CARD]\nmodule = softhsm2\ntoken = t\nbogus = 1\n", "line 4: "},
        {"# devices\n\n[CARD]\nmodule = softhsm2\n", "line 3: "},                    // neither token nor serial
        {"[A]\nmodule = /x.so\ntoken = t\nserial = 01\n", "line 1: "},               // both
        {"module = /x.so\n[A]\nmodule = /x.so\ntoken = t\n", "line 1: "},            // before any section
        {"[A]\nmodule = /x.so\ntoken = t\n\n[A]\nmodule = /y.so\ntoken = u\n", "line 5: "},  // the name again
        {"[A]\nmodule = /x.so\ntoken = t\n[DISK]\nmodule = /y.so\ntoken = u\n", "line 4: "},
        {"[A]\nmodule = lib/x.so\ntoken = t\n", "line 1: "},                          // a relative path
    };
    for (const Case &c : cases) {
        write_devices(c.text);
        ToolRun listed = run({"devices"});
        EXPECT_EQ(listed.status, 1) << c.text;
        EXPECT_TRUE(contains(listed.err, "CORVSEC_DEVICES_FILE_INVALID")) << listed.err;
        EXPECT_TRUE(contains(listed.err, c.line)) << c.text << "\n" << listed.err;
        EXPECT_TRUE(contains(listed.err, devices_file().string())) << listed.err;
        EXPECT_TRUE(listed.out.empty()) << listed.out;

        // The commands that name a device tell the same, before any code is read.
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"status", "--device", "A"}, {"init", "--device", "A"}}) {
            ToolRun r = run(arguments, kCodes);
            EXPECT_EQ(r.status, 1) << arguments[0] << "\n" << c.text;
            EXPECT_TRUE(contains(r.err, c.line)) << arguments[0] << "\n" << c.text << "\n" << r.err;
        }
    }
}

TEST_F(ToolTokenTest, UnreadableDevicesFileFails) {
    fs::create_directories(root_ / "a-folder");
    ToolRun r = run({"devices", "--devices", (root_ / "a-folder").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CORVSEC_DEVICES_FILE_INVALID")) << r.err;
}

TEST_F(ToolTokenTest, AbsentDevicesFileListsNothing) {
    ToolRun named = run({"devices", "--devices", (root_ / "none.conf").string()});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "no devices file at " + (root_ / "none.conf").string() + "\n");

    // Without CORVSEC_DEVICES the file is looked for in the configuration folder.
    environment_.erase("CORVSEC_DEVICES");
    ToolRun by_default = run({"devices"});
    EXPECT_EQ(by_default.status, 0) << by_default.err;
    EXPECT_EQ(by_default.out, "no devices file at " + (root_ / "config" / "corvsec" / "devices.conf").string() + "\n");

    ToolRun unknown = run({"status", "--device", "CARD"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err, "CORVSEC_UNKNOWN_DEVICE")) << unknown.err;
}

TEST_F(ToolTokenTest, DevicesFileOptionOverridesTheEnvironment) {
    write_devices("[FROM_ENV]\nmodule = /nonexistent/env.so\ntoken = t\n");
    const fs::path other = root_ / "other.conf";
    support::write_text(other, "[FROM_OPTION]\nmodule = /nonexistent/option.so\ntoken = t\n");
    ToolRun r = run({"devices", "--devices", other.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "devices file: " + other.string() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nFROM_OPTION\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "FROM_ENV")) << r.out;
}

TEST_F(ToolTokenTest, EntriesThatDoNotOpenAreListed) {
    write_devices("[NOFILE]\nmodule = /nonexistent/libnone.so\ntoken = t\n\n"
                  "[NONAME]\nmodule = no-such-module\nserial = 0123456789abcdef\n");
    ToolRun r = run({"devices"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string no_file = entry_block(r.out, "NOFILE"), no_name = entry_block(r.out, "NONAME");
    EXPECT_TRUE(contains(no_file, "module: /nonexistent/libnone.so (/nonexistent/libnone.so)\n")) << r.out;
    EXPECT_TRUE(contains(no_file, "token: label 't'\n")) << r.out;
    EXPECT_TRUE(contains(no_name, "module: no-such-module (not found)\n")) << r.out;
    EXPECT_TRUE(contains(no_name, "token: serial '0123456789abcdef'\n")) << r.out;
    for (const std::string &block : {no_file, no_name}) {
        EXPECT_TRUE(contains(block, "present: no\n")) << block;
        EXPECT_TRUE(contains(block, "CORVSEC_MODULE_NOT_LOADED")) << block;
        EXPECT_FALSE(contains(block, "provisioned:")) << block;
    }

    // status and init fail on such an entry, init before reading any code:
    // with no input at all, the complaint is the module, not a missing code.
    ToolRun status = run({"status", "--device", "NOFILE"});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(contains(status.err, "CORVSEC_MODULE_NOT_LOADED")) << status.err;
    EXPECT_TRUE(status.out.empty());
    ToolRun init = run({"init", "--device", "NOFILE"});
    EXPECT_EQ(init.status, 1);
    EXPECT_TRUE(contains(init.err, "CORVSEC_MODULE_NOT_LOADED")) << init.err;
    EXPECT_FALSE(contains(init.err, "no code given")) << init.err;
    EXPECT_FALSE(fs::exists(default_escrow_file()));
}

TEST_F(ToolTokenTest, UsageErrorsExitWithTwo) {
    write_devices("[CARD]\nmodule = /nonexistent/libnone.so\ntoken = t\n");
    const std::vector<std::vector<std::string>> cases = {
        {"init", "--device", "CARD", "--store", "s"},
        {"init", "--store", "s", "--device", "CARD"},
        {"init", "--device", "CARD", "--kdf-cost", "test"},
        {"init", "--device", "CARD", "--profile", "medium"},
        {"init", "--device"},
        {"init", "--device", "DISK"},
        {"init", "--force"},  // a store is never overwritten
        {"init", "--store", "s", "--force"},
        {"init", "--device", "CARD", "--force=yes"},
        {"init", "--device", "CARD", "--force", "--force"},
        {"init", "--device", "CARD", "--forced"},
        {"status", "--device", "CARD", "--store", "s"},
        {"status", "--device", "DISK"},
        {"status", "--device", "CARD", "--force"},
        {"devices", "extra"},
        {"devices", "--devices"},
        {"devices", "--device", "CARD"},
        {"devices", "--force"},
    };
    for (const auto &arguments : cases) {
        ToolRun r = run(arguments, kCodes);
        std::string shown;
        for (const auto &a : arguments) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    EXPECT_FALSE(fs::exists(root_ / "s"));
    EXPECT_FALSE(fs::exists(root_ / "store"));
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(ToolTokenTest, HelpTellsOfDevices) {
    ToolRun overall = run({"--help"});
    EXPECT_EQ(overall.status, 0);
    for (const char *part : {"devices ", "CORVSEC_DEVICES", "devices.conf"})
        EXPECT_TRUE(contains(overall.out, part)) << part << "\n" << overall.out;
    struct Case {
        const char *command;
        std::vector<const char *> parts;
    };
    const Case cases[] = {
        {"devices", {"Usage: corvsec-tool devices", "--devices FILE"}},
        {"init", {"Usage: corvsec-tool init", "--device NAME", "--force", "NAME.escrow.pem"}},
        {"status", {"Usage: corvsec-tool status", "--device NAME"}},
    };
    for (const Case &c : cases) {
        ToolRun r = run({c.command, "--help"});
        EXPECT_EQ(r.status, 0) << c.command;
        for (const char *part : c.parts) EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
}

// ---- Against a SoftHSMv2 token ----------------------------------------------

// A fresh SoftHSMv2 token labelled kLabel with kUserPin, and a devices file
// with the entry CARD for it.
class SoftTokenToolTest : public ToolTokenTest {
protected:
    void SetUp() override {
        if (std::system("softhsm2-util --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "softhsm2-util is missing";
        fs::create_directories(root_ / "tokens");
        support::write_text(root_ / "softhsm2.conf", "directories.tokendir = " + (root_ / "tokens").string() +
                                                         "\nobjectstore.backend = file\nlog.level = ERROR\n");
        const std::string command = "SOFTHSM2_CONF='" + (root_ / "softhsm2.conf").string() +
                                    "' softhsm2-util --init-token --free --label " + kLabel + " --pin " +
                                    kUserPin + " --so-pin " + kSoPin + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        write_devices(std::string("[CARD]\nmodule = softhsm2\ntoken = ") + kLabel + "\n");
    }

    ToolRun init(const std::vector<std::string> &more, const std::string &codes = kCodes) const {
        std::vector<std::string> arguments = {"init", "--device", "CARD"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run(arguments, codes);
    }

    // The value of "name: value" in the output of status --device CARD.
    std::string status_value(const std::string &name) const {
        ToolRun r = run({"status", "--device", "CARD"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t at = r.out.find("\n" + name + ": ");
        if (at == std::string::npos) return "<no " + name + ">";
        const std::size_t start = at + name.size() + 3;
        return r.out.substr(start, r.out.find('\n', start) - start);
    }

    // The SHA-1 of the escrow key file's public-key field, opened with
    // `passphrase`; empty when it does not open.
    static std::string escrow_file_fingerprint(const fs::path &file, const std::string &passphrase) {
        std::unique_ptr<crypto::RsaKey> key;
        if (crypto::RsaKey::from_private_pem_encrypted(support::read_bytes(file), passphrase, key) != Code::ok)
            return {};
        return support::hex(crypto::sha1(key->public_field()));
    }
};

class SoftTokenProfileTest : public SoftTokenToolTest,
                             public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(SoftTokenProfileTest, InitProvisionsTheToken) {
    const auto &[profile, profile_line] = GetParam();
    ToolRun r = init({"--profile", profile});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "provisioned a " + profile + "-key device CARD on token '" + kLabel +
                         "'\nescrow key file: " + default_escrow_file().string() + "\n");

    // The escrow key file opens with the administrator code only, and is the
    // escrow key the token holds.
    const std::string fingerprint = escrow_file_fingerprint(default_escrow_file(), kAdminCode);
    EXPECT_FALSE(fingerprint.empty());
    EXPECT_TRUE(escrow_file_fingerprint(default_escrow_file(), kUserPin).empty());
    EXPECT_EQ(status_value("escrow key"), "SHA-1 " + fingerprint);
    EXPECT_EQ(status_value("profile"), profile_line);
    EXPECT_EQ(status_value("provisioned"), "yes");

    ToolRun listed = run({"devices"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string card = entry_block(listed.out, "CARD");
    const std::vector<std::string> lines = {std::string("token: label '") + kLabel + "'\n", "present: yes\n",
                                            "provisioned: yes\n", "profile: " + profile_line + "\n",
                                            "missing mechanisms: none\n"};
    for (const std::string &line : lines) EXPECT_TRUE(contains(card, line)) << line << "\n" << listed.out;
    EXPECT_TRUE(contains(card, "module: softhsm2 (/")) << card;

    // No code reaches the output, nor the escrow key file in the clear.
    const std::string everything = r.out + r.err + listed.out + listed.err;
    EXPECT_FALSE(contains(everything, kUserPin));
    EXPECT_FALSE(contains(everything, kAdminCode));
    EXPECT_FALSE(contains(support::read_text(default_escrow_file()), kAdminCode));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SoftTokenProfileTest,
                         ::testing::Values(std::pair<std::string, std::string>{"short", "short (512-bit key pairs)"},
                                           std::pair<std::string, std::string>{"long", "long (1024-bit key pairs)"}),
                         [](const auto &info) { return info.param.first; });

TEST_F(SoftTokenToolTest, ProvisionsOnceUnlessForced) {
    ASSERT_EQ(init({"--profile", "short"}).status, 0);
    const std::string first = status_value("escrow key");
    const fs::path second_file = root_ / "second.pem";

    ToolRun again = init({"--profile", "long", "--escrow-key", second_file.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "--force")) << again.err;
    EXPECT_FALSE(fs::exists(second_file));
    EXPECT_EQ(status_value("profile"), "short (512-bit key pairs)");
    EXPECT_EQ(status_value("escrow key"), first);

    // --force keeps the earlier escrow key file: naming it again is refused
    // before the token is touched.
    const std::string first_file_text = support::read_text(default_escrow_file());
    ToolRun same_file = init({"--force"});
    EXPECT_EQ(same_file.status, 1);
    EXPECT_TRUE(contains(same_file.err, "never overwritten")) << same_file.err;
    EXPECT_EQ(support::read_text(default_escrow_file()), first_file_text);
    EXPECT_EQ(status_value("escrow key"), first);

    ToolRun forced = init({"--profile", "long", "--escrow-key", second_file.string(), "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(status_value("profile"), "long (1024-bit key pairs)");
    EXPECT_EQ(status_value("escrow key"), "SHA-1 " + escrow_file_fingerprint(second_file, kAdminCode));
    EXPECT_NE(status_value("escrow key"), first);
}

TEST_F(SoftTokenToolTest, RefusedCodesProvisionNothing) {
    struct Case {
        const char *name;
        std::string input;
        const char *complaint;
    };
    const Case cases[] = {
        {"wrong PIN", std::string("999999\n") + kAdminCode + "\n", "CORVSEC_WRONG_CODE (wrong user PIN)"},
        {"admin code equal to the PIN", std::string(kUserPin) + "\n" + kUserPin + "\n", "differ"},
        {"no codes", "", "no code given"},
        {"no admin code", std::string(kUserPin) + "\n", "no code given"},
        {"empty PIN", std::string("\n") + kAdminCode + "\n", "empty"},
    };
    for (const Case &c : cases) {
        ToolRun r = init({}, c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(contains(r.err, c.complaint)) << c.name << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.name;
        EXPECT_FALSE(fs::exists(default_escrow_file())) << c.name;
        EXPECT_EQ(status_value("provisioned"), "no") << c.name;
    }
}

TEST_F(SoftTokenToolTest, StatusShowsTheTokenAndItsPinFlags) {
    ToolRun r = run({"status", "--device", "CARD"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = {
        "device: CARD\n",      std::string("token label: ") + kLabel + "\n",
        "manufacturer: SoftHSM", "model: SoftHSM",
        "PIN count low: no\n", "PIN final try: no\n",
        "PIN locked: no\n",    "PIN to be changed: no\n",
        "provisioned: no\n",   "profile: none\n"};
    for (const std::string &line : lines) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "escrow key:")) << r.out;
    EXPECT_NE(status_value("serial"), "");

    // A wrong PIN at provisioning is counted by the token, which says so.
    ASSERT_EQ(init({}, std::string("999999\n") + kAdminCode + "\n").status, 1);
    EXPECT_EQ(status_value("PIN count low"), "yes");
    EXPECT_EQ(status_value("PIN locked"), "no");
}

// check --device tells whether a run on the token would go through.
TEST_F(SoftTokenToolTest, CheckTellsWhetherTheTokenIsReady) {
    ToolRun unprovisioned = run({"check", "-d", "CARD"});
    EXPECT_EQ(unprovisioned.status, 1);
    EXPECT_TRUE(contains(unprovisioned.out, "is not a provisioned device")) << unprovisioned.out;
    ASSERT_EQ(init({"--profile", "short"}).status, 0);
    ToolRun ready = run({"check", "-d", "CARD"});
    EXPECT_EQ(ready.status, 0) << ready.out << ready.err;
    EXPECT_TRUE(contains(ready.out, std::string("ok: device CARD: token '") + kLabel + "', short")) << ready.out;
    EXPECT_TRUE(contains(ready.out, "check: nothing would stop 'corvchk CARD'\n")) << ready.out;
}

TEST_F(SoftTokenToolTest, TokenFoundByLabelOrSerial) {
    const std::string serial = status_value("serial");
    ASSERT_FALSE(serial.empty());
    struct Case {
        const char *name;
        std::string naming;  // the entry's token or serial line
        bool present;
    };
    const Case cases[] = {
        {"label", std::string("token = ") + kLabel, true},
        {"serial", "serial = " + serial, true},
        {"other label", "token = another-token", false},
        {"other serial", "serial = 00000000000000ff", false},
    };
    for (const Case &c : cases) {
        write_devices("[CARD]\nmodule = softhsm2\n" + c.naming + "\n");
        ToolRun listed = run({"devices"});
        ASSERT_EQ(listed.status, 0) << c.name << "\n" << listed.err;
        const std::string card = entry_block(listed.out, "CARD");
        EXPECT_TRUE(contains(card, c.present ? "present: yes\n" : "present: no\n")) << c.name << "\n" << card;
        EXPECT_EQ(contains(card, "CORVSEC_TOKEN_ABSENT"), !c.present) << c.name << "\n" << card;
        if (c.present) continue;
        // init refuses an absent token before reading any code.
        ToolRun r = init({});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(contains(r.err, "CORVSEC_TOKEN_ABSENT")) << c.name << "\n" << r.err;
        EXPECT_FALSE(fs::exists(default_escrow_file())) << c.name;
    }
    // A token named by its serial is provisioned and reported as well.
    write_devices("[CARD]\nmodule = softhsm2\nserial = " + serial + "\n");
    ToolRun by_serial = init({"--profile", "short"});
    ASSERT_EQ(by_serial.status, 0) << by_serial.err;
    EXPECT_TRUE(contains(by_serial.out, std::string("on token '") + kLabel + "'")) << by_serial.out;
    EXPECT_EQ(status_value("provisioned"), "yes");
}


TEST_F(SoftTokenToolTest, TwoTokensWithOneLabelAreFlagged) {
    const std::string command = "SOFTHSM2_CONF='" + (root_ / "softhsm2.conf").string() +
                                "' softhsm2-util --init-token --free --label " + kLabel + " --pin " + kUserPin +
                                " --so-pin " + kSoPin + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ToolRun listed = run({"devices"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string card = entry_block(listed.out, "CARD");
    EXPECT_TRUE(contains(card, "warning: 2 present tokens match; the first is used")) << card;
    // The warning names the serial of the token used; named by it, the
    // entry is one of its kind again, and it is the token status reports.
    const std::size_t at = card.find("(serial = ");
    ASSERT_NE(at, std::string::npos) << card;
    const std::size_t from = at + std::string("(serial = ").size();
    const std::string serial = card.substr(from, card.find(')', from) - from);
    EXPECT_EQ(status_value("serial"), serial);
    write_devices("[CARD]\nmodule = softhsm2\nserial = " + serial + "\n");
    ToolRun by_serial = run({"devices"});
    ASSERT_EQ(by_serial.status, 0) << by_serial.err;
    EXPECT_FALSE(contains(by_serial.out, "warning:")) << by_serial.out;
}


// Faults a token shows mid-provisioning, injected by the test module
// corvfault over SoftHSMv2: the library's code, and a token and folder left
// as they were, so that a later provisioning needs no --force.
TEST_F(SoftTokenToolTest, FaultsAtProvisioningLeaveNothingBehind) {
    const fs::path fault_module = fs::path(CORVCHK_LIB_DIR) / "libcorvfault.so";
    if (!fs::exists(fault_module)) GTEST_SKIP() << "the corvfault test module is not built";
    write_devices("[CARD]\nmodule = " + fault_module.string() + "\ntoken = " + kLabel + "\n");
    struct Case {
        const char *rules;
        const char *code;
        const char *step;  // what the tool says failed
    };
    const Case cases[] = {
        {"C_Login=CKR_PIN_LOCKED", "CORVSEC_BLOCKED", "PIN"},
        {"C_Login=CKR_PIN_EXPIRED", "CORVSEC_CODE_EXPIRED", "PIN"},
        {"C_GenerateKeyPair@2=CKR_DEVICE_MEMORY", "CORVSEC_TOKEN_FAILURE", "key pair 1"},
        // The first C_CreateObject is the probe's session object.
        {"C_CreateObject@4=CKR_DEVICE_ERROR", "CORVSEC_TOKEN_FAILURE",
         "C_CreateObject refused accreditation 2: CKR_DEVICE_ERROR"},
        {"C_CreateObject@9=CKR_DEVICE_ERROR", "CORVSEC_TOKEN_FAILURE",
         "C_CreateObject refused the identity seal: CKR_DEVICE_ERROR"},
        // The device record comes last, after the escrow key file.
        {"C_CreateObject@10=CKR_DEVICE_ERROR", "CORVSEC_TOKEN_FAILURE",
         "C_CreateObject refused the device record: CKR_DEVICE_ERROR"},
        {"C_GenerateKeyPair@3=CKR_DEVICE_MEMORY", "CORVSEC_TOKEN_FAILURE",
         "C_GenerateKeyPair refused key pair 2: CKR_DEVICE_MEMORY"},
    };
    for (const Case &c : cases) {
        environment_["CORVFAULT_RULES"] = c.rules;
        ToolRun r = init({"--profile", "short"});
        EXPECT_EQ(r.status, 1) << c.rules;
        EXPECT_TRUE(contains(r.err, c.code)) << c.rules << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.step)) << c.rules << "\n" << r.err;
        // The token's answer is told once.
        const std::size_t at = r.err.find("CKR_");
        EXPECT_NE(at, std::string::npos) << c.rules << "\n" << r.err;
        EXPECT_EQ(r.err.find("CKR_", at + 1), std::string::npos) << c.rules << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.rules;
        environment_.erase("CORVFAULT_RULES");
        EXPECT_FALSE(fs::exists(default_escrow_file())) << c.rules;
        EXPECT_EQ(status_value("provisioned"), "no") << c.rules;
    }
    ToolRun clean = init({"--profile", "short"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(status_value("provisioned"), "yes");
}

}  // namespace
}  // namespace corvsec
