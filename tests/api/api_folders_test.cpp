// Every folder the library uses, made by it or found there, is the caller's
// alone: owned by the caller, written by neither group nor others. A store
// folder or a drive folder that is not answers CORVSEC_FOLDER_NOT_PRIVATE and
// receives nothing; below a folder others may write (the temporary
// directory), a folder swapped for a link to another account's is never
// followed.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "corvsec.h"
#include "support/test_store.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Code;

const std::array<std::uint8_t, 16> kKey{0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Enciphers a few bytes from memory into the file `text`.
int encipher_to(const std::string &text) {
    static const std::uint8_t plain[16] = {1, 2, 3};
    std::uint8_t status = 0xee;
    std::int32_t length = 0;
    D_CHIF(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, CORVSEC_IV_LENGTH, kKey.data(), 16, 0,
           CORVSEC_LOCATION_MEMORY, plain, &length, static_cast<std::int32_t>(text.size()), CORVSEC_LOCATION_FILE,
           const_cast<char *>(text.c_str()));
    return status;
}

int open_disk() {
    std::uint8_t status = 0xee;
    std::int32_t handle = 0;
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    OP_DEV(&status, 4, "DISK", &handle, context.data());
    if (status == 0) CL_DEV(&status, &handle);
    return status;
}

// A second account's ids, for the cases that need another owner: only root
// can give a folder away.
const passwd *second_account() { return ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr; }

class ApiFolders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "drives");
        ASSERT_EQ(corvsec::store::create_store(corvsec::support::test_store_options(
                      store_, root_ / "store.escrow.pem", corvsec::store::Profile::short_key, "1234", "admin-5678")),
                  Code::ok);
        corvsec::support::point_library_at(environment_, root_ / "drives", store_);
    }

    const corvsec::support::TempFolder folder_{"corvsec_api_folders"};
    const fs::path root_ = folder_.path();
    const fs::path store_ = root_ / "store";
    corvsec::support::ScopedEnvironment environment_;
};

// An existing folder open to others, or another account's, is refused as a
// drive folder (nothing is written in it) and as the store folder.
TEST_F(ApiFolders, AnExistingFolderThatIsNotTheCallersIsRefused) {
    const passwd *second = second_account();
    struct Case {
        const char *name;
        mode_t mode;
        bool foreign;
    };
    std::vector<Case> cases = {{"open to all", 0777, false}, {"open to the group", 0770, false}};
    if (second != nullptr) cases.push_back({"another account's", 0700, true});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path drive = root_ / "drives" / "c";
        fs::create_directories(drive);
        ASSERT_EQ(::chmod(drive.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(drive.c_str(), second->pw_uid, second->pw_gid), 0);
        }
        EXPECT_EQ(encipher_to("c:\\OUT.DAT"), CORVSEC_FOLDER_NOT_PRIVATE);
        EXPECT_FALSE(fs::exists(drive / "OUT.DAT"));
        fs::remove_all(drive);

        ASSERT_EQ(::chmod(store_.c_str(), c.foreign ? 0700 : c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(store_.c_str(), second->pw_uid, second->pw_gid), 0);
        }
        EXPECT_EQ(open_disk(), CORVSEC_FOLDER_NOT_PRIVATE);
        ASSERT_EQ(::chmod(store_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(store_.c_str(), ::geteuid(), ::getegid()), 0);
    }
    EXPECT_EQ(open_disk(), CORVSEC_OK);
    EXPECT_EQ(encipher_to("c:\\OUT.DAT"), CORVSEC_OK);
    if (second == nullptr) GTEST_SKIP() << "another account's folder is tried only as root";
}

// Below a folder every account may write, another account swaps the name
// of the caller's folder for a link to a folder of its own, in a loop; the
// caller's output never lands in that folder, over a bounded number of rounds.
TEST_F(ApiFolders, ALinkSwappedInBelowASharedFolderIsNeverFollowed) {
    const passwd *second = second_account();
    if (second == nullptr) GTEST_SKIP() << "the swapping account needs root to be made another";
    const fs::path shared = root_ / "shared", theirs = root_ / "theirs";
    fs::create_directories(shared);
    fs::create_directories(theirs);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), second->pw_uid, second->pw_gid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    const fs::path mine = shared / "corvsec-me";
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setgid(second->pw_gid) != 0 || ::setuid(second->pw_uid) != 0) ::_exit(1);
        for (;;) {
            (void)::symlink(theirs.c_str(), mine.c_str());
            (void)::unlink(mine.c_str());
        }
    }
    environment_.set("CORVSEC_DRIVES", (mine / "drives").string());
    int written = 0;
    for (int round = 0; round < 400; ++round) {
        const int status = encipher_to("c:\\OUT.DAT");
        EXPECT_TRUE(status == CORVSEC_OK || status == CORVSEC_FOLDER_NOT_PRIVATE || status == CORVSEC_FILE_ERROR)
            << status;
        if (status == CORVSEC_OK) ++written;
        std::error_code ignored;
        fs::remove_all(mine, ignored);  // a folder of the caller's: the swap starts again
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(fs::is_empty(theirs)) << "an output was written into the other account's folder";
    EXPECT_GT(written, 0);
}

}  // namespace
