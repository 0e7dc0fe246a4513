// corvsec-tool as a user runs it: commands, exit statuses, what it prints
// and what it must never print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvsec_version.h"
#include "crypto/rsa.h"
#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_layout.h"
#include "store/test_seams.h"
#include "support/test_support.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

// The tool is started by its full path in the build's folder. The PATH that environment() gives
// names system folders, so a lookup by bare name would not find the build's program.
const std::string kTool = std::string(CORVCHK_BIN_DIR) + "/corvsec-tool";

using ToolRun = support::ProgramRun;

using support::hex;
using support::read_text;
using support::view;

// Reads a descriptor to its end.

class ToolTest : public ::testing::Test {
protected:
    // The complete list handed to the child, not an addition to the caller's variables. HOME and
    // CORVSEC_STORE point beneath root_, so a run that gives no --store works on
    // root_/default-store rather than on a store of the account running the tests.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"HOME=" + (root_ / "home").string(),
                                        "CORVSEC_STORE=" + (root_ / "default-store").string(), "PATH=/usr/bin:/bin"};
        // Read anew at each run, so a test may change extra_environment_ between two runs and the
        // later one sees the new list.
        env.insert(env.end(), extra_environment_.begin(), extra_environment_.end());
        return env;
    }

    // Runs the tool with `input` on a pipe as its standard input.
    ToolRun run(const std::vector<std::string> &arguments, const std::string &input = "") const {
        return support::run_program(kTool, arguments, environment(), input);
    }

    // Runs the tool with its standard output on the file `path` (standard
    // input empty); the result's `out` stays empty.
    ToolRun run_with_output_to(const char *path, const std::vector<std::string> &arguments) const {
        // Only standard error goes through a pipe. run() is no use here because it collects
        // standard output, and these tests need that output to go to a path of their choosing.
        int err[2];
        if (::pipe(err) != 0) return {};
        pid_t pid = ::fork();
        // The child puts the three descriptors in place and then becomes the tool. exec_tool does
        // not return, so the parent's code below is not run twice.
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY), out = ::open(path, O_WRONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err[1], 2);
            // The originals are closed once they are duplicated onto 0, 1 and 2, so the tool
            // inherits only the standard three. The pipe's read end goes too, since it belongs to
            // the parent.
            for (int fd : {in, out, err[0], err[1]}) ::close(fd);
            exec_tool(arguments);
        }
        ::close(err[1]);
        ToolRun result;
        // This must come after the parent has closed its copy of the write end. While that copy is
        // open the pipe has no end of file, and reading to the end would wait for good. Reading
        // before waitpid also keeps a tool that prints more than the pipe holds from blocking.
        result.err = support::read_all(err[0]);
        ::close(err[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A tool ended by a signal gets 128 plus the signal's number, as in a shell. Signal 11
        // gives 139, which cannot be taken for the statuses 0, 1 and 2 that the tests expect.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // Shared by run_with_output_to and TerminalTest::start, and called in the forked child after
    // its descriptors are set. Being noreturn, it leaves neither caller a path back into the test
    // process's code.
    [[noreturn]] void exec_tool(const std::vector<std::string> &arguments) const {
        support::exec_program(kTool, arguments, environment());
    }

    // Makes the store in dir_. The two lines of `codes` are read in order, the access code first
    // and then the administrator code. The test cost keeps key derivation cheap, and the tool
    // warns about it on standard error, so a successful init does not leave `err` empty.
    ToolRun init(const std::string &profile, const std::string &codes = "1234\nadmin-code\n") const {
        return run({"init", "--store", dir_.string(), "--profile", profile, "--kdf-cost", "test"}, codes);
    }

    // The order of these three members matters. Members are initialised as declared, and root_ is
    // taken from folder_, dir_ from root_. dir_ is only a name at first: the folder appears when a
    // test runs init or makes something there itself.
    const support::TempFolder folder_{"tool_cli"};
    const fs::path root_ = folder_.path();
    const fs::path dir_ = root_ / "store";
    std::vector<std::string> extra_environment_;  // NAME=VALUE, for the tool only
};

// For EXPECT_TRUE, which would show no more than "false" when it fails. That is why the callers
// stream the searched text after it.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(ToolTest, InitReadsCodesFromStandardInput) {
    ToolRun r = init("short");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(dir_.string()), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / "store.escrow.pem"));  // the default: beside the folder
    EXPECT_NE(r.err.find("warning"), std::string::npos);  // the low cost is announced

    // The store is opened here through the library, in the test's own process. The tool's exit
    // status alone would not show that the profile and both codes were stored as given.
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    EXPECT_EQ(store->profile(), Profile::short_key);
    EXPECT_EQ(store->present_code(view("1234")), Code::ok);
    // The arguments are the administrator code and then the new access code. Success is the proof
    // that the second input line became the administrator code, which present_code cannot show.
    EXPECT_EQ(unblock(dir_, view("admin-code"), view("1234")), Code::ok);
}

// Leaves out --profile to get the default, and gives the escrow path in the "--name=value" form.
// The default escrow file must then be absent, so the option replaces that path rather than adding
// a second file.
TEST_F(ToolTest, InitDefaultsToLongKeysAndTakesTheEscrowKeyPath) {
    fs::path escrow = root_ / "authority" / "escrow.pem";
    fs::create_directory(root_ / "authority");
    ToolRun r = run({"init", "--store", dir_.string(), "--escrow-key=" + escrow.string(), "--kdf-cost=test"},
                "1234\r\nadmin-code\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(escrow));
    EXPECT_FALSE(fs::exists(root_ / "store.escrow.pem"));
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    EXPECT_EQ(store->profile(), Profile::long_key);
    EXPECT_EQ(store->present_code(view("1234")), Code::ok);  // "\r\n" ends a line too
}

// Without --store, the folder comes from CORVSEC_STORE in environment(). The escrow file's name
// follows that folder, default-store.escrow.pem beside default-store, and status must find the
// same store with no option at all.
TEST_F(ToolTest, InitUsesTheDefaultStoreFolder) {
    ToolRun r = run({"init", "--profile", "short", "--kdf-cost", "test"}, "1234\nadmin-code\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(root_ / "default-store" / "public.dat"));
    EXPECT_TRUE(fs::exists(root_ / "default-store.escrow.pem"));
    ToolRun status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
}

// Each refused pair of codes must leave neither the store folder nor the escrow file behind. The
// cases share dir_ without any clearing in between, so a leftover from one would also show up in
// those after it.
TEST_F(ToolTest, InitRefusesAndCreatesNothing) {
    struct Case {
        const char *name;
        std::string input;
    };
    // The two NUL cases pass a length of 12, because a string built from a bare literal would end
    // at the NUL. For the first that is 12, NUL, 34, newline, admin, newline: 2+1+2+1+5+1 = 12.
    // Its literal is written in two pieces since "\034" would be read as one octal escape.
    for (const Case &c : {Case{"no codes", ""}, Case{"one code", "1234\n"}, Case{"empty code", "\nadmin\n"},
                          Case{"equal codes", "1234\n1234\n"}, Case{"overlong code", std::string(300, '7') + "\nadmin\n"},
                          Case{"NUL in the access code", std::string("12\0" "34\nadmin\n", 12)},
                          Case{"NUL in the administrator code", std::string("1234\nad\0min\n", 12)}}) {
        ToolRun r = init("short", c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_FALSE(r.err.empty()) << c.name;
        EXPECT_FALSE(fs::exists(dir_)) << c.name;
        EXPECT_FALSE(fs::exists(root_ / "store.escrow.pem")) << c.name;
    }
}

// The second init differs in profile and in both codes, so had it written anything, the files
// could hardly stay as they were. The public part and the escrow file are compared by content, not
// merely checked for being there.
TEST_F(ToolTest, InitNeverOverwritesAStore) {
    ASSERT_EQ(init("short").status, 0);
    std::string public_before = read_text(dir_ / "public.dat"), escrow_before = read_text(root_ / "store.escrow.pem");
    ToolRun again = init("long", "5678\nother-admin\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(read_text(dir_ / "public.dat"), public_before);
    EXPECT_EQ(read_text(root_ / "store.escrow.pem"), escrow_before);
}

// Checks what status prints for a new store, then searches the same output for both codes and for
// private key material, and lastly looks at a blocked store.
TEST_F(ToolTest, StatusShowsTheStoreAndNoSecret) {
    ASSERT_EQ(init("short", "73915\nadmin-48262\n").status, 0);
    ToolRun r = run({"status", "--store", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The strings that end in a newline fix the end of the line too: "tries left: 3\n" would not
    // match a line that went on after the 3.
    for (const char *line : {"profile: short", "key pairs: 0 1 2", "accreditations: 0 (168 bytes) 1 (168 bytes)",
                             "tries left: 3\n", "blocked: no\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    ASSERT_EQ(store->present_code(view("73915")), Code::ok);
    std::string everything = r.out + r.err;
    EXPECT_EQ(everything.find("73915"), std::string::npos);
    // Only the digits of "admin-48262" are searched for, so a message repeating just part of the
    // administrator code is caught as well. The same holds for the codes in the terminal tests.
    EXPECT_EQ(everything.find("48262"), std::string::npos);
    // The last 16 bytes of each key's private encoding, written as 32 hex digits, serve as a probe
    // for leaked key material. The access code was presented above, before the keys are asked for.
    for (int number : {0, 1, 2}) {
        const crypto::RsaKey *key = nullptr;
        ASSERT_EQ(store->private_key(number, key), Code::ok);
        SecretBytes der;
        ASSERT_EQ(key->private_der(der), Code::ok);
        EXPECT_EQ(everything.find(hex(ByteView(der).last(16))), std::string::npos);
    }

    // Three wrong codes take the count from 3 to 0 through the library in this process. The status
    // run that follows is another process, so it shows the new count only because the count is
    // kept in the store's files.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store->present_code(view("0")), Code::wrong_code);
    ToolRun blocked = run({"status", "--store", dir_.string()});
    EXPECT_NE(blocked.out.find("tries left: 0\n"), std::string::npos);
    EXPECT_NE(blocked.out.find("blocked: yes: no access code is accepted until 'corvsec-tool unblock'"),
              std::string::npos)
        << blocked.out;
}

// The error goes to standard error and standard output stays empty, so a script that reads
// status's output does not get half a report.
TEST_F(ToolTest, StatusOfNoStoreFails) {
    ToolRun r = run({"status", "--store", (root_ / "none").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CORVSEC_STORE_MISSING"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST_F(ToolTest, AFailureMessageNamesTheCheckThatFired) {
    ASSERT_EQ(init("short").status, 0);
    // 1 << 20 is 1,048,576 bytes, chosen to fail on size. The expected message has two checked
    // parts, the code's name with an opening parenthesis and the text after the closing one. What
    // stands between the parentheses is left open.
    support::write_text(dir_ / "public.dat", std::string(1 << 20, 'x'));
    ToolRun r = run({"status", "--store", dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "CORVSEC_STORE_CORRUPT (")) << r.err;
    EXPECT_TRUE(contains(r.err, "): public.dat is larger than any store's\n")) << r.err;
}

// Compares the printed list with code_table() in both directions. The line count shows that
// nothing is printed beyond the table, and the loop shows that each entry has its number, name and
// description on one line.
TEST_F(ToolTest, CodesListsTheWholeTable) {
    ToolRun r = run({"codes"});
    ASSERT_EQ(r.status, 0);
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, code_table().size());
    for (const CodeInfo &info : code_table()) {
        // The space after the name keeps a name from matching a longer one that begins with the
        // same letters.
        std::size_t at = r.out.find(std::string(info.name) + " ");
        ASSERT_NE(at, std::string::npos) << info.name;
        std::size_t line_start = r.out.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
        std::size_t line_end = r.out.find('\n', at);
        std::string line = r.out.substr(line_start, line_end - line_start);
        // std::stoi reads the digits at the start of the line and stops at the first other
        // character, so this requires the number to come first on the line.
        EXPECT_EQ(std::stoi(line), static_cast<int>(info.code)) << line;
        EXPECT_NE(line.find(info.description), std::string::npos) << line;
    }
}

// Exit status 2 is kept for a command line that is wrong in itself, apart from status 1 for a
// command that was understood and failed. The complaint must go to standard error, with nothing on
// standard output.
TEST_F(ToolTest, UsageErrorsExitWithTwo) {
    // Among the cases are an option without its value, an option given twice, an empty value,
    // options that exclude each other (--store with --device, --deposit with --deposit-file), hex
    // that is not hex ("zz") or has an odd number of digits ("abc"), and lengths out of range (0
    // and 65) or followed by text ("4x").
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"init", "--bogus"},
        {"init", "--profile"},
        {"init", "--profile", "medium"},
        {"init", "--kdf-cost", "cheap"},
        {"init", "--code", "1234"},
        {"init", "1234"},
        {"status", "extra"},
        {"status", "--store", "a", "--store", "b"},
        {"status", "--store="},
        {"unblock", "--profile", "short"},
        {"change-code", "--new", "1"},
        {"escrow-open"},
        {"escrow-open", "--escrow-key", "f"},
        {"escrow-open", "--deposit", "00"},
        {"escrow-open", "--escrow-key", "f", "--deposit", "00", "--deposit-file", "g"},
        {"escrow-open", "--escrow-key", "f", "--deposit", "zz"},
        {"escrow-open", "--escrow-key", "f", "--deposit", "abc"},
        {"codes", "--all"},
        {"--version", "extra"},
        {"help", "bogus"},
        {"help", "init", "status"},
        {"status", "-x"},
        {"status", "--", "extra"},
        {"status", "-s"},
        {"init", "--min-code-length", "0"},
        {"init", "--min-code-length", "65"},
        {"init", "--min-code-length", "4x"},
        {"init", "--device", "CARD", "--min-code-length", "4"},
        {"check", "--store", "a", "--device", "CARD"},
        {"check", "--device", "DISK"},
        {"--store", "a"},
        {"--bogus", "status"},
        {"-s", "a", "codes"},
        {"help", "help", "init"},
        {"init", "-c", "bogus"},
        {"status", "--devices"},
    };
    for (const auto &arguments : cases) {
        // Good codes are on standard input in every case, so a refusal cannot come from a lack of
        // codes. An init that overlooked the fault would have what it needs to go on.
        ToolRun r = run(arguments, "1234\nadmin-code\n");
        std::string shown;
        for (const auto &a : arguments) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    // Several cases are an init without --store, which would work on the default folder. Its
    // absence after the whole loop shows that none of them got as far as making a store.
    EXPECT_FALSE(fs::exists(root_ / "default-store"));
}

// Help must succeed with status 0 and print to standard output, unlike a usage error, which prints
// to standard error and exits with 2.
TEST_F(ToolTest, HelpForTheToolAndEachCommand) {
    ToolRun overall = run({"--help"});
    EXPECT_EQ(overall.status, 0);
    for (const char *command : {"init", "status", "unblock", "change-code", "escrow-open", "codes"}) {
        EXPECT_NE(overall.out.find(command), std::string::npos) << command;
        ToolRun r = run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find(std::string("Usage: corvsec-tool ") + command), std::string::npos) << r.out;
    }
    EXPECT_NE(run({"init", "--help"}).out.find("--kdf-cost"), std::string::npos);
    ToolRun help_help = run({"help", "help"});
    EXPECT_EQ(help_help.status, 0);
    EXPECT_TRUE(contains(help_help.out, "Usage: corvsec-tool help [COMMAND]")) << help_help.out;
    EXPECT_FALSE(fs::exists(root_ / "default-store"));  // help does nothing else
}

// --devices FILE on every command that takes --device, and a device named
// by a PKCS#11 URI, which needs no devices file; what is wrong is told with
// the file or the URI's fault.
TEST_F(ToolTest, DevicesFileOptionAndPkcs11UrisOnEveryDeviceCommand) {
    const fs::path devices = root_ / "devices.conf";
    std::ofstream(devices) << "[CARD]\nmodule = softhsm2\n";  // no token named
    // init is given an escrow file here because a device has no folder beside which a default
    // could lie. The last run of this test leaves the option out and expects a usage error.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"check"}, {"init", "-e", (root_ / "card.pem").string()}};
    for (const std::vector<std::string> &command : commands) {
        // Each of the three runs starts again from the bare command, since two --device options
        // must not pile up on one command line.
        std::vector<std::string> arguments = command;
        arguments.insert(arguments.end(), {"--device", "CARD", "--devices", devices.string()});
        ToolRun r = run(arguments, "1234\nadmin-code\n");
        EXPECT_EQ(r.status, 1) << command[0] << r.err << r.out;
        EXPECT_TRUE(contains(r.err + r.out, "bad devices file '" + devices.string() + "': line 1:")) << command[0] << r.err << r.out;

        arguments = command;
        // A URI can be well formed and still unusable. A relative module path counts as a failure
        // (1), whereas the PIN in the next URI is a usage error (2).
        arguments.insert(arguments.end(), {"--device", "pkcs11:serial=1?module-path=lib/p11.so"});
        r = run(arguments, "1234\nadmin-code\n");
        EXPECT_EQ(r.status, 1) << command[0] << r.err << r.out;
        EXPECT_TRUE(contains(r.err, "bad device URI: PKCS#11 URI: module-path must be an absolute path"))
            << command[0] << r.err << r.out;

        arguments = command;
        arguments.insert(arguments.end(), {"--device", "pkcs11:token=card?module-name=softhsm2&pin-value=4711-secret"});
        r = run(arguments, "1234\nadmin-code\n");
        EXPECT_EQ(r.status, 2) << command[0] << r.err << r.out;
        EXPECT_TRUE(contains(r.err, "a PIN is never taken from a URI")) << command[0] << r.err << r.out;
        // The refusal must not repeat the PIN it refuses, or the secret would end up in terminals
        // and logs. Both streams are searched for it.
        EXPECT_FALSE(contains(r.err + r.out, "4711-secret")) << r.err << r.out;
    }
    ToolRun no_escrow_file = run({"init", "--device", "pkcs11:token=card?module-name=softhsm2"}, "1234\nadmin-code\n");
    EXPECT_EQ(no_escrow_file.status, 2);
    EXPECT_TRUE(contains(no_escrow_file.err, "no default escrow key file: give --escrow-key FILE")) << no_escrow_file.err;
}

// Follows one store through its life: a wrong code, a change, blocking, refused unblocks and a
// good one. The steps depend on each other, as each starts from the codes and the try count the
// previous one left.
TEST_F(ToolTest, ChangeCodeAndUnblock) {
    ASSERT_EQ(init("short").status, 0);
    ToolRun wrong = run({"change-code", "--store", dir_.string()}, "9999\n4321\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("2 tries left"), std::string::npos) << wrong.err;
    ToolRun changed = run({"change-code", "--store", dir_.string()}, "1234\n4321\n");
    EXPECT_EQ(changed.status, 0) << changed.err;

    // The results are ignored on purpose, and the run after the loop shows the effect. Three wrong
    // codes block the store, so even 4321, the access code in force, is then answered with
    // CORVSEC_BLOCKED.
    for (int i = 0; i < 3; ++i) run({"change-code", "--store", dir_.string()}, "0000\n1111\n");
    ToolRun blocked = run({"change-code", "--store", dir_.string()}, "4321\n1111\n");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("CORVSEC_BLOCKED"), std::string::npos) << blocked.err;

    // The first line is the current access code given in place of the administrator code. It must
    // not unblock the store, although it is a valid code of the same store.
    ToolRun bad_admin = run({"unblock", "--store", dir_.string()}, "4321\n5555\n");
    EXPECT_EQ(bad_admin.status, 1);
    EXPECT_NE(bad_admin.err.find("CORVSEC_WRONG_CODE"), std::string::npos);
    ToolRun same = run({"unblock", "--store", dir_.string()}, "admin-code\nadmin-code\n");
    EXPECT_EQ(same.status, 1);  // an access code equal to the administrator code is refused
    ToolRun unblocked = run({"unblock", "--store", dir_.string()}, "admin-code\n5555\n");
    EXPECT_EQ(unblocked.status, 0) << unblocked.err;

    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    EXPECT_EQ(store->present_code(view("5555")), Code::ok);
}

// After many wrong administrator codes the tool tells how long to wait, and
// the right code, tried too soon, is not evaluated.
TEST_F(ToolTest, UnblockTooSoonAfterWrongAdministratorCodesTellsTheWait) {
    ASSERT_EQ(init("short").status, 0);
    // The counter file is written by hand instead of running the tool twenty times with wrong
    // codes. It carries the store's identifier, which is therefore read from public.dat first. A
    // counter with another identifier is reported as another store's.
    PublicPart part;
    ASSERT_EQ(decode_public_part(support::read_bytes(dir_ / kPublicFileName), part), Code::ok);
    TryState counter;
    counter.tries_left = 0;
    counter.admin_failures = 20;
    // The last failure is stamped with the library's own clock at this moment, so the run below
    // falls inside the waiting time.
    counter.last_admin_failure = detail::admin_clock_now();
    support::write_bytes(dir_ / kTriesFileName, encode_tries(part.store_id, counter));

    ToolRun early = run({"unblock", "--store", dir_.string()}, "admin-code\n5555\n");
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("CORVSEC_ADMIN_CODE_DELAYED"), std::string::npos) << early.err;
    EXPECT_NE(early.err.find("try again in "), std::string::npos) << early.err;
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    // The answer is `blocked`, neither ok nor wrong_code. The right administrator code, given too
    // soon, neither set the new access code nor restored the tries.
    EXPECT_EQ(store->present_code(view("5555")), Code::blocked);
}

// A deposit is made here with the library and opened by the tool with the escrow file that init
// wrote. The public half comes from the store and the private half from the PEM file, so the test
// also shows that the two belong together.
TEST_F(ToolTest, EscrowOpenShowsTheRecordAndItsLabel) {
    ASSERT_EQ(init("short").status, 0);
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    Bytes field;
    ASSERT_EQ(store->escrow_public_field(field), Code::ok);
    std::unique_ptr<crypto::RsaKey> escrow;
    ASSERT_EQ(crypto::RsaKey::from_public_field(field, escrow), Code::ok);
    // Five bytes that are not printable ASCII, followed by twelve that are. The tool must show all
    // 17 as hex, 019aff007f4b4559 and so on, and find the label by itself: it begins at "K", just
    // after 0x7f, which is a control character.
    Bytes record = {0x01, 0x9a, 0xff, 0x00, 0x7f};
    for (char c : std::string("KEY LABEL 01")) record.push_back(static_cast<std::uint8_t>(c));
    Bytes deposit;
    ASSERT_EQ(crypto::deposit_make(*escrow, record, deposit), Code::ok);
    const std::string expected = "record: " + hex(record) + "\nlabel: KEY LABEL 01\n";
    const std::string key = (root_ / "store.escrow.pem").string();

    ToolRun r = run({"escrow-open", "--escrow-key", key, "--deposit", hex(deposit)}, "admin-code\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);

    fs::path raw = root_ / "deposit.bin", text = root_ / "deposit.hex";
    support::write_bytes(raw, deposit);
    support::write_text(text, hex(deposit) + "\n");
    // --deposit-file takes the same deposit as raw bytes or as hex text with a newline at its end.
    // No option says which it is, and the output must be the same for both.
    for (const fs::path &file : {raw, text}) {
        ToolRun from_file = run({"escrow-open", "--escrow-key", key, "--deposit-file", file.string()}, "admin-code\n");
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_EQ(from_file.out, expected);
    }

    ToolRun wrong = run({"escrow-open", "--escrow-key", key, "--deposit", hex(deposit)}, "1234\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("CORVSEC_WRONG_CODE"), std::string::npos) << wrong.err;
    EXPECT_TRUE(wrong.out.empty());
    // One flipped bit in the middle of the deposit must make opening fail, with nothing on
    // standard output. A damaged record is not shown, not even in part.
    deposit[deposit.size() / 2] ^= 1;
    ToolRun altered = run({"escrow-open", "--escrow-key", key, "--deposit", hex(deposit)}, "admin-code\n");
    EXPECT_EQ(altered.status, 1);
    EXPECT_TRUE(altered.out.empty());
}

// On a terminal, codes are typed without echo and a new code is asked twice.
class TerminalTest : public ToolTest {
protected:
    // One run of the tool on a pseudo-terminal. pid stays -1 if setting up fails, so a test checks
    // it before going on. err_text and echoed only grow, and finish() closes both descriptors and
    // must be called once.
    struct Session {
        pid_t pid = -1;
        int terminal = -1;  // master side: what the user types, what the terminal echoes
        int err = -1;
        std::string err_text, echoed;
    };

    Session start(const std::vector<std::string> &arguments) const {
        Session s;
        // O_NOCTTY keeps the test process from taking this terminal as its own controlling
        // terminal. The follower side can be opened only after grantpt and unlockpt have
        // succeeded.
        s.terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (s.terminal < 0 || ::grantpt(s.terminal) != 0 || ::unlockpt(s.terminal) != 0) return s;
        // ptsname returns a buffer that a later call may overwrite, so the name is copied at once,
        // before the fork.
        std::string follower = ::ptsname(s.terminal);
        int err[2];
        if (::pipe(err) != 0) return s;
        s.pid = ::fork();
        if (s.pid == 0) {
            ::setsid();
            // This works only after setsid. A session leader without a controlling terminal gets
            // the first terminal it opens, and in the test runner's session the tool would still
            // have the runner's terminal, if there is one. Standard error goes to the pipe
            // instead, which keeps the prompts apart from the terminal's echo.
            int tty = ::open(follower.c_str(), O_RDWR);  // becomes the controlling terminal
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(err[1], 2);
            ::close(tty);
            ::close(err[0]);
            ::close(err[1]);
            ::close(s.terminal);
            exec_tool(arguments);
        }
        ::close(err[1]);
        s.err = err[0];
        return s;
    }

    // Reads from the tool's standard error until `text` shows (or 20 s pass),
    // collecting what the terminal echoes meanwhile.
    static bool wait_for(Session &s, const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s.err_text.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Both descriptors are watched together, so the echo is collected even while no
            // message arrives. The 100 ms limit brings the loop back to the deadline check when
            // the tool is silent.
            pollfd fds[2] = {{s.err, POLLIN, 0}, {s.terminal, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            char buffer[512];
            // POLLHUP counts as readable too. When the tool closes its standard error there may be
            // nothing left to read, and only a read that returns 0 tells that the end has come.
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(s.err, buffer, sizeof buffer);
                if (n <= 0) return s.err_text.find(text) != std::string::npos;
                s.err_text.append(buffer, static_cast<std::size_t>(n));
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = ::read(s.terminal, buffer, sizeof buffer);
                if (n > 0) s.echoed.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // The line must bring its own newline, since the terminal hands a line to the tool when it is
    // ended. The "!" makes the unused result a plain bool, because GCC warns about an ignored
    // write() even under a cast to void.
    static void type(Session &s, const std::string &line) { (void)!::write(s.terminal, line.data(), line.size()); }

    // `init` of a short-key store in dir_, at the test cost.
    Session start_init() const {
        return start({"init", "--store", dir_.string(), "--profile", "short", "--kdf-cost", "test"});
    }

    // A prompt of the tool, and the line typed once it shows.
    struct Exchange {
        const char *prompt;
        const char *line;
    };
    // Goes through the exchanges in order; fails at the first prompt that
    // does not show.
    static ::testing::AssertionResult answer(Session &s, std::initializer_list<Exchange> exchanges) {
        for (const Exchange &e : exchanges) {
            if (!wait_for(s, e.prompt)) return ::testing::AssertionFailure() << "no prompt \"" << e.prompt << "\"";
            type(s, e.line);
        }
        return ::testing::AssertionSuccess();
    }

    static int finish(Session &s) {
        // The text begins with a control character, so it is not expected in any message. wait_for
        // then ends at the end of the pipe, or after its 20 seconds. Reading on meanwhile keeps
        // the tool from blocking on a full pipe before waitpid.
        wait_for(s, "\x01never");  // drain until the tool closes its standard error
        int status = 0;
        ::waitpid(s.pid, &status, 0);
        char buffer[512];
        ::fcntl(s.terminal, F_SETFL, O_NONBLOCK);
        // Picks up echo that arrived after the last poll. The descriptor was made non-blocking
        // just before, so the loop ends when nothing more is there instead of waiting for input
        // that will not come.
        ssize_t n;
        while ((n = ::read(s.terminal, buffer, sizeof buffer)) > 0) s.echoed.append(buffer, static_cast<std::size_t>(n));
        ::close(s.terminal);
        ::close(s.err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A full init by hand, with four prompts in a fixed order. Standard error is searched for the
// access code as well as the terminal, because the prompts and messages appear there.
TEST_F(TerminalTest, PromptsWithoutEchoAndAsksTwice) {
    Session s = start_init();
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(answer(s, {{"New access code: ", "86420\n"},
                           {"New access code (again): ", "86420\n"},
                           {"New administrator code: ", "admin-97531\n"},
                           {"New administrator code (again): ", "admin-97531\n"}}));
    // finish() has to run before the searches below: it collects the rest of what the terminal
    // echoed, and without it a late echo would be missed.
    EXPECT_EQ(finish(s), 0) << s.err_text;
    EXPECT_EQ(s.echoed.find("86420"), std::string::npos) << s.echoed;
    EXPECT_EQ(s.echoed.find("97531"), std::string::npos) << s.echoed;
    EXPECT_EQ(s.err_text.find("86420"), std::string::npos);

    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    EXPECT_EQ(store->present_code(view("86420")), Code::ok);
}

// The two entries differ in the last digit only. The tool must stop right after the second one,
// without asking for the administrator code, and leave no folder behind.
TEST_F(TerminalTest, DifferingEntriesAreRefused) {
    Session s = start_init();
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(answer(s, {{"New access code: ", "86420\n"}, {"(again): ", "86421\n"}}));
    EXPECT_EQ(finish(s), 1);
    EXPECT_NE(s.err_text.find("differ"), std::string::npos) << s.err_text;
    EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace corvsec::store

namespace corvsec::store {
namespace {

// The version line is compared as a whole, while the help is searched. "help X" and "X --help"
// must print exactly the same text for each command.
TEST_F(ToolTest, VersionAndTheHelpOfEachCommand) {
    ToolRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("corvsec-tool ") + CORVSEC_VERSION_TEXT + "\n");
    ToolRun overall = run({"help"});
    EXPECT_EQ(overall.status, 0);
    EXPECT_TRUE(contains(overall.out, std::string("corvsec library ") + CORVSEC_VERSION_TEXT + " on OpenSSL 3"))
        << overall.out;
    for (const char *command : {"init", "status", "check", "devices", "unblock", "change-code", "escrow-open", "codes"}) {
        // The newline, the two spaces and the space after the name require an entry in the list of
        // commands. A mention of the word somewhere in the running text would not do.
        EXPECT_TRUE(contains(overall.out, std::string("\n  ") + command + " ")) << command;
        ToolRun asked = run({"help", command}), option = run({command, "--help"});
        EXPECT_EQ(asked.status, 0) << command;
        EXPECT_EQ(asked.out, option.out) << command;
        EXPECT_TRUE(contains(asked.out, std::string("Usage: corvsec-tool ") + command)) << asked.out;
    }
}

TEST_F(ToolTest, ShortOptionsAndTheEndOfOptions) {
    const fs::path escrow = root_ / "short.pem";
    // Tries three ways of writing an option in one line: a short one with its value apart, a short
    // one with the value attached ("-pshort"), and a closing "--" with nothing after it.
    ToolRun made = run({"init", "-s", dir_.string(), "-pshort", "-e", escrow.string(), "--kdf-cost", "test", "--"},
                       "1234\nadmin-code\n");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(escrow));
    const ToolRun long_form = run({"status", "--store", dir_.string()});
    ASSERT_EQ(long_form.status, 0) << long_form.err;
    EXPECT_TRUE(contains(long_form.out, "profile: short")) << long_form.out;
    // Options before the command are the command's too.
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"status", "-s", dir_.string()},
                                                      {"status", "-s" + dir_.string()},
                                                      {"status", "-s", dir_.string(), "--"},
                                                      {"-s", dir_.string(), "status"},
                                                      {"--store", dir_.string(), "status"},
                                                      {"--store=" + dir_.string(), "status"}}) {
        ToolRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << arguments[0] << " " << arguments[1] << r.err;
        EXPECT_EQ(r.out, long_form.out) << arguments[0] << " " << arguments[1];
    }
    // After "--" the word -s is an ordinary argument. status takes none, so this is a usage error
    // and not a choice of store.
    ToolRun after_end = run({"status", "--", "-s", dir_.string()});
    EXPECT_EQ(after_end.status, 2);
    EXPECT_TRUE(contains(after_end.err, "unexpected argument '-s'")) << after_end.err;
}

// Each --code-source gives the next code; a line source that comes last goes
// on giving lines. The store made must open with the access code and unblock
// with the administrator code given.
TEST_F(ToolTest, CodeSourcesGiveTheCodesInOrder) {
    const fs::path lines = root_ / "codes.txt";
    support::write_text(lines, "5678\nadmin-from-file\n");
    // These variables reach the tool through environment(). The test process itself does not have
    // them, so "env:ACCESS" can succeed only by reading the tool's own environment.
    extra_environment_ = {"ACCESS=5678", "ADMIN=admin-from-env"};
    struct Case {
        const char *name;
        std::vector<std::string> sources;
        std::string input;
        const char *admin;
    };
    // The access code is 5678 throughout, while the administrator code differs by source and so
    // tells which source was read. In the last case the variable gives 5678, and the first line of
    // standard input is then the second code.
    const Case cases[] = {
        {"two variables", {"-c", "env:ACCESS", "-c", "env:ADMIN"}, "", "admin-from-env"},
        {"a file", {"--code-source=file:" + lines.string()}, "", "admin-from-file"},
        {"standard input", {"-c", "stdin"}, "5678\nadmin-from-stdin\n", "admin-from-stdin"},
        {"a descriptor", {"-c", "fd:0"}, "5678\nadmin-from-fd\n", "admin-from-fd"},
        {"a variable, then lines", {"-c", "env:ACCESS", "-c", "stdin"}, "admin-from-stdin\n", "admin-from-stdin"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A folder of its own for each case, sources-0, sources-1 and so on, because init refuses
        // a folder that already holds a store.
        const fs::path dir = root_ / ("sources-" + std::to_string(n++));
        std::vector<std::string> arguments = {"init", "-s", dir.string(), "-p", "short", "--kdf-cost", "test"};
        arguments.insert(arguments.end(), c.sources.begin(), c.sources.end());
        ToolRun r = run(arguments, c.input);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        std::unique_ptr<DiskDevice> store;
        ASSERT_EQ(DiskDevice::open(dir, store), Code::ok) << c.name;
        EXPECT_EQ(store->present_code(view("5678")), Code::ok) << c.name;
        EXPECT_EQ(unblock(dir, view(c.admin), view("5678")), Code::ok) << c.name;
    }
}

TEST_F(ToolTest, RefusedCodeSourcesCreateNothing) {
    extra_environment_ = {"ACCESS=5678"};
    fs::create_directories(root_ / "folder");
    // A source not of the forms is a usage error (2); one that cannot give
    // its code a failure (1). Every message names the source.
    struct Case {
        std::vector<std::string> sources;
        int status;
        std::string complaint;
    };
    const std::string missing = "file:" + (root_ / "none.txt").string();
    const std::string folder = "file:" + (root_ / "folder").string();
    // Two of these cases are about order. An unset variable followed by a good one fails at the
    // first and does not move on. A single variable supplies just one code, so nothing is left for
    // the administrator code. The case "fd:9" relies on the tool starting with no descriptor 9
    // open.
    const Case cases[] = {
        {{"-c", "pass:4711-secret"}, 2, "code source 'pass:' (its text is not repeated): a code is never given"},
        {{"-c", "keyring:x"}, 2, "code source 'keyring:x' is none of stdin, fd:N, file:PATH, env:VAR"},
        {{"-c", "fd:x"}, 2, "code source 'fd:x': N of fd:N is a descriptor's number"},
        {{"-c", "env:ACCESS", "-c", "bogus"}, 2, "code source 'bogus' is none of"},
        {{"-c", "env:UNSET_VARIABLE", "-c", "env:ACCESS"}, 1, "code source 'env:UNSET_VARIABLE': the variable is not set"},
        {{"-c", "env:ACCESS"}, 1, "no code source left for: New administrator code"},
        {{"-c", missing}, 1, "code source '" + missing + "': cannot open " + (root_ / "none.txt").string() + ": No such file"},
        {{"-c", folder}, 1, "code source '" + folder + "': " + (root_ / "folder").string() + " is a folder, not a file"},
        {{"-c", "fd:9"}, 1, "code source 'fd:9': no such open descriptor"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"init", "-s", dir_.string(), "--kdf-cost", "test"};
        arguments.insert(arguments.end(), c.sources.begin(), c.sources.end());
        // Two good codes wait on standard input, although no case names it as a source. A tool
        // that fell back to it would make the store, and the check for dir_ would fail.
        ToolRun r = run(arguments, "1234\nadmin-code\n");
        // sources[1] is the text of the first source, the word after "-c". It serves as the case's
        // name in the messages.
        EXPECT_EQ(r.status, c.status) << c.sources[1] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.complaint)) << c.sources[1] << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "4711-secret")) << r.err;
        EXPECT_FALSE(fs::exists(dir_)) << c.sources[1];
    }
}

// Tries the rule at its edge. Without the option, three characters are too few. With 2, "12" is
// enough. With 6, "12345" is refused and "123456" taken.
TEST_F(ToolTest, NewAccessCodesFollowTheStoresLengthRule) {
    ToolRun too_short = init("short", "123\nadmin-code\n");
    EXPECT_EQ(too_short.status, 1);
    EXPECT_TRUE(contains(too_short.err, "shorter than 4 characters")) << too_short.err;
    EXPECT_FALSE(fs::exists(dir_));

    ToolRun shorter_rule = run({"init", "-s", (root_ / "two").string(), "--kdf-cost", "test", "-p", "short",
                                "--min-code-length", "2"},
                               "12\nadmin-code\n");
    EXPECT_EQ(shorter_rule.status, 0) << shorter_rule.err;

    const std::vector<std::string> six = {"init", "-s", dir_.string(), "--kdf-cost", "test", "-p", "short",
                                          "--min-code-length", "6"};
    // Both runs use the same folder. The second can succeed only because the refused one left
    // nothing there.
    EXPECT_EQ(run(six, "12345\nadmin-code\n").status, 1);
    ASSERT_EQ(run(six, "123456\nadmin-code\n").status, 0);
    EXPECT_TRUE(contains(run({"status", "-s", dir_.string()}).out, "shortest access code: 6 characters\n"));

    // change-code and unblock keep the rule that init recorded.
    struct Change {
        std::vector<std::string> arguments;
        std::string input;
        int status;
    };
    // The changes run in order on one store. "1234" would satisfy the default of 4 but not the 6
    // recorded in this store, so its refusal shows that unblock reads the store's own rule. The
    // codes that come first on each input are right, which leaves the length as the one cause of
    // failure.
    const Change changes[] = {
        {{"change-code", "-s", dir_.string()}, "123456\n12345\n", 1},
        {{"unblock", "-s", dir_.string()}, "admin-code\n1234\n", 1},
        {{"unblock", "-s", dir_.string()}, "admin-code\n654321\n", 0},
    };
    for (const Change &c : changes) {
        ToolRun r = run(c.arguments, c.input);
        EXPECT_EQ(r.status, c.status) << c.arguments[0] << " " << c.input << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(contains(r.err, "shorter than 6 characters")) << r.err;
        }
    }
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    EXPECT_EQ(store->present_code(view("654321")), Code::ok);
}

// The cost is read back from the store, not from an option: status gets nothing but the folder.
// With no --kdf-cost, init takes N=2^15, which is 32 times the 2^10 of the test cost, so this case
// is the slower one.
TEST_F(ToolTest, StatusShowsTheKeyDerivationCost) {
    struct Case {
        std::vector<std::string> cost;
        const char *line;
    };
    const Case cases[] = {
        {{"--kdf-cost", "test"}, "key derivation: scrypt N=2^10 r=8 p=1 (test: for tests and demonstrations only"},
        {{}, "key derivation: scrypt N=2^15 r=8 p=1 (default)\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const fs::path dir = root_ / ("cost-" + std::to_string(n++));
        std::vector<std::string> arguments = {"init", "-s", dir.string(), "-p", "short"};
        arguments.insert(arguments.end(), c.cost.begin(), c.cost.end());
        ASSERT_EQ(run(arguments, "1234\nadmin-code\n").status, 0);
        ToolRun r = run({"status", "-s", dir.string()});
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
    }
}

// Both kinds of code lead to CORVSEC_WRONG_CODE, and the words in parentheses tell them apart. The
// three cases share one store. The last still expects 2 tries left, so the wrong administrator
// codes before it used up none of the access code's three tries.
TEST_F(ToolTest, MessagesNameTheCodeThatWasWrong) {
    ASSERT_EQ(init("short").status, 0);
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
    Bytes field, deposit;
    ASSERT_EQ(store->escrow_public_field(field), Code::ok);
    std::unique_ptr<crypto::RsaKey> escrow;
    ASSERT_EQ(crypto::RsaKey::from_public_field(field, escrow), Code::ok);
    ASSERT_EQ(crypto::deposit_make(*escrow, support::bytes_of("record"), deposit), Code::ok);
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        const char *says;
    };
    const Case cases[] = {
        {{"unblock", "-s", dir_.string()}, "1234\n5555\n", "CORVSEC_WRONG_CODE (wrong administrator code)"},
        {{"escrow-open", "-e", (root_ / "store.escrow.pem").string(), "--deposit", hex(deposit)}, "1234\n",
         "CORVSEC_WRONG_CODE (wrong administrator code)"},
        {{"change-code", "-s", dir_.string()}, "9999\n4321\n", "CORVSEC_WRONG_CODE (wrong access code, 2 tries left)"},
    };
    for (const Case &c : cases) {
        ToolRun r = run(c.arguments, c.input);
        EXPECT_EQ(r.status, 1) << c.arguments[0];
        EXPECT_TRUE(contains(r.err, c.says)) << c.arguments[0] << "\n" << r.err;
    }
}

// The deposit "00" is valid hex, so the command line passes as correct and the fault found must be
// the key file's. The three files stand for one that is missing, one with the wrong content and
// one that cannot be read as a file.
TEST_F(ToolTest, EscrowOpenChecksItsKeyFileBeforeAskingForACode) {
    support::write_text(root_ / "not-a-key.pem", "-----BEGIN PUBLIC KEY-----\n");
    fs::create_directory(root_ / "a-folder");
    struct Case {
        fs::path file;
        const char *complaint;
    };
    const Case cases[] = {
        {root_ / "none.pem", "no such file"},
        {root_ / "not-a-key.pem", "holds no encrypted private key"},
        {root_ / "a-folder", "cannot read the escrow key file"},
    };
    for (const Case &c : cases) {
        // No code on standard input: a tool that asked for one would complain of that.
        ToolRun r = run({"escrow-open", "-e", c.file.string(), "--deposit", "00"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_TRUE(contains(r.err, c.complaint)) << c.file << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "no code given")) << r.err;
    }
}

TEST_F(ToolTest, AWriteErrorOnStandardOutputFails) {
    ASSERT_EQ(init("short").status, 0);
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"codes"}, {"--help"}, {"--version"}, {"status", "-s", dir_.string()}}) {
        // Each write to /dev/full fails as on a full disk. Buffered output may meet that error
        // only when it is flushed at the end, so a tool that did not look again before exiting
        // would report success for output that was lost.
        ToolRun r = run_with_output_to("/dev/full", arguments);
        EXPECT_EQ(r.status, 1) << arguments[0];
        EXPECT_TRUE(contains(r.err, "write error on standard output")) << arguments[0] << "\n" << r.err;
    }
}

// check reports what would stop a run, one problem line each, and exits 1
// when there is any.
// A store that is there but cannot be used is told by the system's reason,
// with its path, never as a missing store; one that another account owns or
// others can write is one the library refuses (CORVSEC_FOLDER_NOT_PRIVATE);
// a store file others can write, and a log the library could not write, are
// warned about.
TEST_F(ToolTest, CheckAndStatusTellWhyAStoreThatIsThereCannotBeUsed) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char *name;
        std::function<void()> prepare;
        bool needs_root;
        int check_status;
        std::string says;  // in check's output, and status's errors when check_status is 1
        std::vector<std::string> environment = {};
        // False for the two cases of CORVSEC_FOLDER_NOT_PRIVATE. The loop then skips the status
        // run altogether and says nothing about how it ends.
        bool status_fails = true;  // with check_status 1: status fails too
    };
    // An ASSERT_ inside a lambda leaves only the lambda, and the test goes on after it. It also
    // needs a function that returns void, which is why this one gives no result.
    const auto make_store = [this] { ASSERT_EQ(init("short").status, 0); };
    const Case cases[] = {
        {"a file named as the store", [&] { support::write_text(dir_, "x"); }, false, 1,
         "the store path " + dir_.string() + " is not a folder but a file"},
        {"another account's store",
         [&] {
             make_store();
             // Giving a folder to another account needs root, hence needs_root. In a run as an
             // ordinary user the loop passes over this case without a message.
             ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
         },
         true, 1, "cannot open DISK: CORVSEC_FOLDER_NOT_PRIVATE", {}, false},
        {"a store others can write",
         [&] {
             make_store();
             fs::permissions(dir_, fs::perms::all);
         },
         false, 1, "cannot open DISK: CORVSEC_FOLDER_NOT_PRIVATE", {}, false},
        {"a store file the group can write",
         [&] {
             make_store();
             fs::permissions(dir_ / "public.dat", fs::perms::group_write, fs::perm_options::add);
         },
         false, 0, "warning: " + (dir_ / "public.dat").string() + " can be written by the group"},
        {"a log in a folder that does not exist", make_store, false, 0,
         "warning: CORVSEC_LOG names a file the library cannot write (cannot make " +
             (root_ / "no" / "x.log").string() + " in " + (root_ / "no").string() +
             ": No such file or directory): nothing would be logged",
         {"CORVSEC_LOG=" + (root_ / "no" / "x.log").string()}},
    };
    for (const Case &c : cases) {
        if (c.needs_root && !root) continue;
        // Both go, the folder and the escrow file beside it, so the next init starts from nothing.
        // The first case leaves a plain file at dir_, which remove_all takes away as well.
        fs::remove_all(dir_);
        fs::remove(root_ / "store.escrow.pem");
        // prepare comes before the case's own environment is set, so its init runs without it. In
        // the last case the unusable CORVSEC_LOG thus applies to check alone.
        c.prepare();
        extra_environment_ = c.environment;
        // Without this, check would look at a drives folder chosen in some other way. It is set
        // for every case so that this part cannot add a problem of its own.
        extra_environment_.push_back("CORVSEC_DRIVES=" + (root_ / "drives").string());
        const ToolRun check = run({"check", "-s", dir_.string()});
        EXPECT_EQ(check.status, c.check_status) << c.name << "\n" << check.out << check.err;
        EXPECT_TRUE(contains(check.out, c.says)) << c.name << "\n" << check.out;
        EXPECT_FALSE(contains(check.out, "STORE_MISSING")) << c.name << "\n" << check.out;
        if (c.check_status == 1 && c.status_fails) {
            const ToolRun status = run({"status", "-s", dir_.string()});
            EXPECT_EQ(status.status, 1) << c.name;
            EXPECT_TRUE(contains(status.err, c.says)) << c.name << "\n" << status.err;
            EXPECT_FALSE(contains(status.err, "STORE_MISSING")) << c.name << "\n" << status.err;
        }
    }
}

// The same as an account the store denies (run as nobody through setpriv
// when the tests run as root, where every permission is granted).
TEST_F(ToolTest, CheckTellsAStoreFolderTheCallerCannotWriteOrOpen) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    // The second account must reach the tool and its library (a build folder
    // beneath a folder only root may enter is out of its reach).
    if (support::run_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kTool, "--version"},
                             environment(), "")
            .status != 0)
        GTEST_SKIP() << "the account nobody cannot run " << kTool << " from this build folder";
    ASSERT_EQ(init("short").status, 0);
    // Mode 0711: other accounts may pass through root_ to the store but not list it. Without the
    // execute bit, the second account would be stopped here and never reach the folder under test.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The store and its files are given to the second account, so they pass as its own. What is
    // left to stop the tool is the folder's mode, set for each case below.
    for (const fs::path &path : {dir_, dir_ / "public.dat", dir_ / "private.dat", dir_ / "tries.dat", dir_ / "lock"})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    // Owner read and execute make 0400 + 0100 = 0500: the folder can be entered and read, but no
    // file made in it. With mode 0000 it cannot even be opened, and the message changes to match.
    const struct {
        fs::perms mode;
        std::string says;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_exec,
         "problem: cannot write in the store folder " + dir_.string() + " (mode 0500): Permission denied"},
        {fs::perms::none, "problem: cannot open the store folder " + dir_.string() + " (mode 0000): Permission denied"},
    };
    for (const auto &c : cases) {
        fs::permissions(dir_, c.mode);
        extra_environment_ = {"CORVSEC_DRIVES=" + (root_ / "drives-nobody").string()};
        const ToolRun check = support::run_program(
            "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kTool, "check", "-s", dir_.string()},
            environment(), "");
        EXPECT_EQ(check.status, 1) << check.out << check.err;
        EXPECT_TRUE(contains(check.out, c.says)) << check.out << check.err;
        // change-code tells it before it asks for a code.
        const ToolRun change = support::run_program(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", kTool, "change-code", "-s", dir_.string()},
            environment(), "1234\n5678\n");
        EXPECT_EQ(change.status, 1) << change.err;
        // change-code gives the same reason without check's "problem: " in front, so that prefix
        // is cut off before the comparison.
        EXPECT_TRUE(contains(change.err, c.says.substr(std::string("problem: ").size()))) << change.err;
    }
    // Gives the owner its rights back after the last case, so that the folder can be entered and
    // removed when the fixture goes.
    fs::permissions(dir_, fs::perms::owner_all);
}

// check opens the device once more through the shared library the console
// loads: the build's own, or one put first on LD_LIBRARY_PATH (here the
// console tests' scripted library, made to refuse OP_DEV).
TEST_F(ToolTest, CheckOpensTheDeviceThroughTheLibraryTheConsoleLoads) {
    ASSERT_EQ(init("short").status, 0);
    // Points the drives folder into root_ so that check can use it. The entries added further down
    // extend this list and do not replace it.
    extra_environment_ = {"CORVSEC_DRIVES=" + (root_ / "drives").string()};
    const ToolRun own = run({"check", "-s", dir_.string()});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_TRUE(contains(own.out, "libcorvsec.so.2) opens DISK: short-key profile, 3 tries left")) << own.out;

    const fs::path scripted = fs::path(CORVCHK_BIN_DIR) / ".." / "tests" / "scripted";
    // The first half has already been checked by now. Where the scripted library is not built, the
    // test ends as skipped, but a failure above still counts.
    if (!fs::exists(scripted / "libcorvsec.so.2")) GTEST_SKIP() << "no scripted library in " << scripted;
    // The scenario makes the scripted library answer OP_DEV with code 16, which check must report
    // as CORVSEC_STORE_BUSY. The store itself is in order, as the first run showed, so this
    // problem can come only from the library found through LD_LIBRARY_PATH.
    support::write_text(root_ / "scenario", "OP_DEV code=16\n");
    extra_environment_.insert(extra_environment_.end(), {"LD_LIBRARY_PATH=" + scripted.string(),
                                                         "CORVSCRIPT_SCENARIO=" + (root_ / "scenario").string()});
    const ToolRun other = run({"check", "-s", dir_.string()});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_TRUE(contains(other.out, "problem: the library the console loads (" + scripted.string() +
                                        "/libcorvsec.so.2) cannot open DISK: CORVSEC_STORE_BUSY"))
        << other.out;
    // A problem that check finds is part of its report and goes to standard output. Standard error
    // stays empty even though the exit status is 1.
    EXPECT_EQ(other.err, "");
}

TEST_F(ToolTest, CheckTellsWhatWouldStopARun) {
    const fs::path file = root_ / "a-file";
    // A plain file that later stands where a folder is needed. "a-file/drives" cannot be made by
    // any account, root included, which a folder closed by its permissions would not ensure.
    support::write_text(file, "x");
    const fs::path devices = root_ / "devices.conf";
    support::write_text(devices, "[CARD]\nmodule = /nonexistent/libmodule.so\ntoken = t\n");
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string says;
    };
    const auto make_store = [this] { ASSERT_EQ(init("short").status, 0); };
    const Case cases[] = {
        {"no store", [] {}, {}, {}, "problem: no key store in "},
        {"a damaged store",
         [&] {
             make_store();
             // Cuts private.dat to its first 10 bytes. public.dat stays whole, so check must look
             // beyond the public part to notice the damage.
             fs::resize_file(dir_ / "private.dat", 10);
         },
         {},
         {},
         "CORVSEC_STORE_CORRUPT"},
        {"a blocked store",
         [&] {
             make_store();
             std::unique_ptr<DiskDevice> store;
             ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
             // Uses up the three tries through the library. The result is only required not to be
             // ok, since which refusal the last try gets is not this test's concern.
             for (int i = 0; i < 3; ++i) ASSERT_NE(store->present_code(view("0000")), Code::ok);
         },
         {},
         {},
         "is blocked after too many wrong codes"},
        {"a missing counter",
         [&] {
             make_store();
             fs::remove(dir_ / kTriesFileName);
         },
         {},
         {},
         "tries.dat of the key store in " + dir_.string() + " is missing: run 'corvsec-tool unblock'"},
        {"a one-byte counter",
         [&] {
             make_store();
             support::write_bytes(dir_ / kTriesFileName, Bytes{1});
         },
         {},
         {},
         "tries.dat of the key store in " + dir_.string() + " is damaged: run 'corvsec-tool unblock'"},
        {"another store's counter",
         [&] {
             make_store();
             // A well-formed counter whose identifier is 0x5a repeated instead of this store's. It
             // differs from the one-byte file above in that its form is right and only its owner
             // is wrong, and check must tell the two apart.
             StoreId other{};
             other.fill(0x5a);
             support::write_bytes(dir_ / kTriesFileName, encode_tries(other, TryState{}));
         },
         {},
         {},
         "tries.dat of the key store in " + dir_.string() + " is another store's: run 'corvsec-tool unblock'"},
        {"a drives folder that cannot be made", make_store, {}, {"CORVSEC_DRIVES=" + (file / "drives").string()},
         "problem: the console cannot write its files to the drives folder"},
        {"a device whose module does not load", [] {}, {"-d", "CARD"}, {"CORVSEC_DEVICES=" + devices.string()},
         "CORVSEC_MODULE_NOT_LOADED"},
        {"a device in no entry", [] {}, {"-d", "OTHER"}, {"CORVSEC_DEVICES=" + devices.string()},
         "CORVSEC_UNKNOWN_DEVICE"},
    };
    const auto remove_store = [this] {
        fs::remove_all(dir_);
        fs::remove(root_ / "store.escrow.pem");
    };
    for (const Case &c : cases) {
        remove_store();
        c.prepare();
        extra_environment_ = c.environment;
        std::vector<std::string> arguments = {"check"};
        // The store option is added only when the case names no arguments. The others give -d, and
        // a store together with a device would be a usage error instead of a report.
        if (c.arguments.empty()) arguments.insert(arguments.end(), {"-s", dir_.string()});
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ToolRun r = run(arguments);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(contains(r.out + r.err, c.says)) << c.name << "\n" << r.out << r.err;
        // Besides the problem itself there must be a closing line on standard output naming the
        // corvchk run that would be stopped. The part before it is left open.
        EXPECT_TRUE(contains(r.out, " would stop 'corvchk ")) << c.name << "\n" << r.out;
    }

    // The good case comes last, after the same clearing as in the loop. It shows that check does
    // reach status 0 and that the warning about the test cost does not count as a problem.
    remove_store();
    make_store();
    extra_environment_ = {"CORVSEC_DRIVES=" + (root_ / "drives").string()};
    ToolRun ready = run({"check", "-s", dir_.string()});
    EXPECT_EQ(ready.status, 0) << ready.out << ready.err;
    EXPECT_TRUE(contains(ready.out, "ok: drives folder " + (root_ / "drives" / "c").string() + " is writable\n"))
        << ready.out;
    EXPECT_TRUE(contains(ready.out, "warning: the store was made with --kdf-cost test")) << ready.out;
    EXPECT_TRUE(contains(ready.out, "check: nothing would stop 'corvchk DISK'\n")) << ready.out;
}

// The byte 4 is Ctrl-D, the terminal's usual end-of-file character. At the start of a line it
// makes the tool's read return nothing. The message must begin on a new line rather than right
// behind the prompt, hence the newline in the expected text.
TEST_F(TerminalTest, EndOfInputAtAPromptEndsTheLine) {
    Session s = start_init();
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(answer(s, {{"New access code: ", "\x04"}}));
    EXPECT_EQ(finish(s), 1);
    EXPECT_TRUE(contains(s.err_text, "New access code: \ncorvsec-tool: no code given")) << s.err_text;
    EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace corvsec::store
