// corvsec-tool and the console make themselves non-dumpable as they start:
// another process of the same account can then neither trace them nor read
// their memory, and the system writes no core file of them. Each program is
// caught waiting (the tool for a code on its standard input, the console on
// opening its log, a FIFO) and a process of its account, its parent, tries
// to open its memory. A dumpable program caught the same way is the control.
// Run as root, both sides use a second account, since root may read any
// process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// How the probing process ends.
enum Probe : int { kMemoryRead = 10, kMemoryRefused = 11, kNeverWaited = 12, kSetupFailed = 13 };

struct Program {
    std::string name;  // as /proc shows it
    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

// The state letter of /proc/PID/stat when the process's name is `name`, else 0.
char state_of(pid_t pid, const std::string &name) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return 0;
    return line.substr(open + 1, close - open - 1) == name ? line[close + 2] : 0;
}

// In the probing process: starts `program` with a pipe as its standard
// input, waits until it sleeps, and tries to open its memory.
[[noreturn]] void probe(const Program &program, uid_t uid, gid_t gid) {
    if (uid != ::getuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(kSetupFailed);
    int input[2];
    if (::pipe(input) != 0) ::_exit(kSetupFailed);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(kSetupFailed);
    if (child == 0) {
        ::dup2(input[0], 0);
        ::close(input[0]);
        ::close(input[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        corvsec::support::exec_program(program.path, program.arguments, program.environment);
    }
    ::close(input[0]);
    int result = kNeverWaited;
    for (int round = 0; round < 500 && result == kNeverWaited; ++round) {
        if (state_of(child, program.name) == 'S') {
            const int fd = ::open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
            result = fd >= 0 ? kMemoryRead : (errno == EACCES || errno == EPERM) ? kMemoryRefused : kSetupFailed;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::_exit(result);
}

// True when the account `uid` can run `path --version` (a build folder
// beneath a folder only root may enter is out of another account's reach).
bool runs_as(const std::string &path, uid_t uid, gid_t gid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(kSetupFailed);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        corvsec::support::exec_program(path, {"--version"}, {});
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProcessPrivacy : public ::testing::Test {
protected:
    void SetUp() override {
        uid_ = ::getuid();
        gid_ = ::getgid();
        if (uid_ == 0) {
            const passwd *second = ::getpwnam("nobody");
            if (second == nullptr) GTEST_SKIP() << "run as root without a second account (nobody)";
            uid_ = second->pw_uid;
            gid_ = second->pw_gid;
        }
        // The programs' account works in the test's folder.
        (void)!::chown(folder_.path().c_str(), uid_, gid_);
    }

    int run_probe(const Program &program) {
        const pid_t prober = ::fork();
        if (prober == 0) probe(program, uid_, gid_);
        int status = 0;
        ::waitpid(prober, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    corvsec::support::TempFolder folder_{"corvsec_process_privacy"};
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(ProcessPrivacy, NeitherTheToolNorTheConsoleCanBeReadByItsAccount) {
    const Program control{"cat", "/bin/cat", {}, {}};
    const int seen = run_probe(control);
    if (seen != kMemoryRead)
        GTEST_SKIP() << "a process cannot read even a dumpable child's memory here (probe ended " << seen << ")";

    const std::string tool = std::string(CORVCHK_BIN_DIR) + "/corvsec-tool";
    if (!runs_as(tool, uid_, gid_)) GTEST_SKIP() << "the programs' account cannot run " << tool << " from here";

    const fs::path log = folder_.path() / "log.fifo";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    (void)!::chown(log.c_str(), uid_, gid_);
    const std::string bin = CORVCHK_BIN_DIR;
    const std::vector<Program> programs = {
        {"corvsec-tool", bin + "/corvsec-tool",
         {"init", "--store", (folder_.path() / "store").string(), "--kdf-cost", "test"},
         {"HOME=" + folder_.path().string()}},
        {"corvchk", bin + "/corvchk",
         {"DISK", "0000"},
         {"HOME=" + folder_.path().string(), "CORVSEC_LOG=" + log.string(),
          "CORVSEC_STORE=" + (folder_.path() / "store").string()}},
    };
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        EXPECT_EQ(run_probe(program), kMemoryRefused)
            << kMemoryRead << ": its memory was read; " << kNeverWaited << ": it never waited";
    }
}

}  // namespace
