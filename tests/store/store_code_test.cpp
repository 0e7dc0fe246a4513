// The access code: presentation, the try counter, blocking, unblocking,
// changing the code, and forgetting keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_layout.h"
#include "store/test_seams.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::view;

using support::kStoreAccessCode;
using support::kStoreAdminCode;
constexpr std::string_view kWrongCode = "9999";

class CodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DiskDevice::open(dir_, store_), Code::ok); }

    int tries_left() const {
        StoreStatus status;
        EXPECT_EQ(read_store_status(dir_, status), Code::ok);
        EXPECT_EQ(status.blocked, status.tries_left == 0);
        return status.tries_left;
    }

    // The counter as it stands on disk, read without the lock.
    int tries_on_disk() const { return counter_on_disk().tries_left; }
    // The whole counter file as it stands; tries_left -1 when it does not decode.
    TryState counter_on_disk() const {
        PublicPart part;
        TryState state;
        if (decode_public_part(support::read_bytes(dir_ / kPublicFileName), part) != Code::ok ||
            decode_tries(support::read_bytes(dir_ / kTriesFileName), part.store_id, false, state) != Code::ok)
            state.tries_left = -1;
        return state;
    }

    void block() {
        for (int i = 0; i < kMaxTries; ++i) ASSERT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    }

    const support::DiskStore disk_{"store_code"};  // outlives store_
    const fs::path root_ = disk_.root();
    const fs::path dir_ = disk_.store();
    std::unique_ptr<DiskDevice> store_;
};

TEST_F(CodeTest, RightCodeUnlocksAndWrongCodeCountsATry) {
    const crypto::RsaKey *key = nullptr;
    EXPECT_EQ(store_->private_key(0, key), Code::code_not_presented);
    EXPECT_FALSE(store_->unlocked());

    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    EXPECT_FALSE(store_->unlocked());
    EXPECT_EQ(tries_left(), 2);
    // A prefix or an extension of the right code is just as wrong.
    EXPECT_EQ(store_->present_code(view("123")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 1);

    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
    EXPECT_TRUE(store_->unlocked());
    EXPECT_EQ(tries_left(), 3);
    ASSERT_EQ(store_->private_key(0, key), Code::ok);
    EXPECT_TRUE(key->has_private());
}

// The device tells the tries its presentation left on disk, whatever the
// outcome: from the counter it counted with, or, for a code refused before
// the counter is read, from the counter as it stands.
TEST_F(CodeTest, PresentationTellsTheTriesItLeft) {
    const struct {
        std::string_view code;
        Code outcome;
        int tries_left;
    } steps[] = {
        {kWrongCode, Code::wrong_code, 2}, {kStoreAccessCode, Code::ok, 3},      {"", Code::bad_argument, 3},
        {kWrongCode, Code::wrong_code, 2}, {kWrongCode, Code::wrong_code, 1}, {kWrongCode, Code::wrong_code, 0},
        {kStoreAccessCode, Code::blocked, 0},   {"", Code::bad_argument, 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.code) + " -> " + std::to_string(step.tries_left));
        int tries_left = -1;
        EXPECT_EQ(store_->present_code(view(step.code), tries_left), step.outcome);
        EXPECT_EQ(tries_left, step.tries_left);
        EXPECT_EQ(tries_on_disk(), step.tries_left);
    }
}

TEST_F(CodeTest, ThreeWrongCodesBlockEvenTheRightOne) {
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
    block();
    EXPECT_FALSE(store_->unlocked());
    EXPECT_EQ(tries_left(), 0);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::blocked);
    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::blocked);
    EXPECT_EQ(tries_left(), 0);
    EXPECT_FALSE(store_->unlocked());

    // So does another handle, opened afterwards.
    std::unique_ptr<DiskDevice> other;
    ASSERT_EQ(DiskDevice::open(dir_, other), Code::ok);
    EXPECT_EQ(other->present_code(view(kStoreAccessCode)), Code::blocked);
}

TEST_F(CodeTest, SuccessRestoresTheTriesSoWrongCodesMustBeConsecutive) {
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
        EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
        EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
        EXPECT_EQ(tries_left(), 3);
    }
}

TEST_F(CodeTest, CodesOfNoPossibleLengthAreRefusedWithoutATry) {
    EXPECT_EQ(store_->present_code(ByteView{}), Code::bad_argument);
    std::string overlong(257, '1');
    EXPECT_EQ(store_->present_code(view(overlong)), Code::bad_argument);
    EXPECT_EQ(tries_left(), 3);
}

TEST_F(CodeTest, UnblockNeedsTheAdministratorCode) {
    block();
    EXPECT_EQ(unblock(dir_, view(kStoreAccessCode), view("5555")), Code::wrong_code);
    EXPECT_EQ(unblock(dir_, view("admin-5679"), view("5555")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 0);

    ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view("5555")), Code::ok);
    EXPECT_EQ(tries_left(), 3);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::wrong_code);
    EXPECT_EQ(store_->present_code(view("5555")), Code::ok);
    // The administrator code itself is not an access code.
    EXPECT_EQ(store_->present_code(view(kStoreAdminCode)), Code::wrong_code);
}

TEST_F(CodeTest, ChangeCodeSpendsATryAndReplacesTheCode) {
    EXPECT_EQ(change_code(dir_, view(kWrongCode), view("4321")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 2);
    ASSERT_EQ(change_code(dir_, view(kStoreAccessCode), view("4321")), Code::ok);
    EXPECT_EQ(tries_left(), 3);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::wrong_code);
    EXPECT_EQ(store_->present_code(view("4321")), Code::ok);
    // Unblocking still works with the unchanged administrator code.
    ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
}

TEST_F(CodeTest, ChangeCodeOfABlockedStoreIsRefused) {
    block();
    EXPECT_EQ(change_code(dir_, view(kStoreAccessCode), view("4321")), Code::blocked);
    ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
}

TEST_F(CodeTest, AdministrationOfAMissingStore) {
    fs::path none = root_ / "none";
    EXPECT_EQ(unblock(none, view(kStoreAdminCode), view("1")), Code::store_missing);
    EXPECT_EQ(change_code(none, view(kStoreAccessCode), view("1")), Code::store_missing);
    EXPECT_EQ(unblock(dir_, view(kStoreAdminCode), ByteView{}), Code::bad_argument);
    EXPECT_EQ(change_code(dir_, view(kStoreAccessCode), ByteView{}), Code::bad_argument);
    EXPECT_EQ(tries_left(), 3);
}

TEST_F(CodeTest, AHandleOpenedBeforeACodeChangeSeesTheNewCode) {
    std::unique_ptr<DiskDevice> early;
    ASSERT_EQ(DiskDevice::open(dir_, early), Code::ok);
    ASSERT_EQ(change_code(dir_, view(kStoreAccessCode), view("4321")), Code::ok);
    EXPECT_EQ(early->present_code(view(kStoreAccessCode)), Code::wrong_code);
    EXPECT_EQ(early->present_code(view("4321")), Code::ok);
}

TEST_F(CodeTest, LockForgetsTheKeysAndAWrongCodeLocksToo) {
    ASSERT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
    const crypto::RsaKey *key = nullptr;
    ASSERT_EQ(store_->private_key(1, key), Code::ok);
    store_->forget_code();
    EXPECT_FALSE(store_->unlocked());
    for (int number : {0, 1, 2, 9}) EXPECT_EQ(store_->private_key(number, key), Code::code_not_presented);

    ASSERT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    EXPECT_FALSE(store_->unlocked());
    EXPECT_EQ(store_->private_key(2, key), Code::code_not_presented);
}

// Runs `job` in a child process over a store made slow to derive, and kills
// the child as soon as `recorded` sees its try on disk. False when the try
// was never seen, or the job ended before the kill.
bool kill_once_recorded(const std::function<int()> &job, const std::function<bool()> &recorded) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(job());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = recorded();
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    EXPECT_TRUE(seen) << "the try was not recorded before the check";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the check finished before the kill";
    return seen && WIFSIGNALED(status);
}

class SlowCodeTest : public CodeTest {
protected:
    void SetUp() override {
        CodeTest::SetUp();
        store_.reset();
        fs::remove_all(dir_);
        fs::remove(disk_.escrow_key_file());
        CreateOptions slow = support::test_store_options(dir_, disk_.escrow_key_file(), Profile::short_key, kStoreAccessCode,
                                                         kStoreAdminCode);
        slow.kdf_cost = KdfCost{17, 8, 1};  // about 128 MiB: slow enough to watch
        ASSERT_EQ(create_store(slow), Code::ok);
    }
};

// The spent try reaches the disk before the code is checked: a process
// killed while deriving the key keeps the try spent, even for the right code.
TEST_F(SlowCodeTest, SpentTryIsOnDiskBeforeTheCodeIsChecked) {
    ASSERT_TRUE(kill_once_recorded(
        [&] {
            std::unique_ptr<DiskDevice> store;
            if (DiskDevice::open(dir_, store) != Code::ok) return 10;
            return static_cast<int>(store->present_code(view(kStoreAccessCode)));
        },
        [&] { return tries_on_disk() == 2; }));
    EXPECT_EQ(tries_on_disk(), 2);

    ASSERT_EQ(DiskDevice::open(dir_, store_), Code::ok);
    EXPECT_EQ(tries_left(), 2);
}

// The same for the administrator code: a killed unblock keeps its failure.
TEST_F(SlowCodeTest, AnAdministratorTryIsOnDiskBeforeTheCodeIsChecked) {
    ASSERT_TRUE(kill_once_recorded([&] { return static_cast<int>(unblock(dir_, view(kStoreAdminCode), view("5555"))); },
                                   [&] { return counter_on_disk().admin_failures == 1; }));
    EXPECT_EQ(counter_on_disk().admin_failures, 1u);
    EXPECT_EQ(tries_on_disk(), 3);
    ASSERT_EQ(DiskDevice::open(dir_, store_), Code::ok);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok) << "the unblock never took effect";
}

// ---- The administrator code's delay ---------------------------------------------

std::uint64_t fake_now = 0;
std::uint64_t fake_clock() { return fake_now; }

class AdminDelayTest : public CodeTest {
protected:
    void SetUp() override {
        CodeTest::SetUp();
        fake_now = 1'700'000'000;
        detail::use_admin_clock_for_testing(&fake_clock);
    }
    void TearDown() override { detail::use_admin_clock_for_testing(nullptr); }

    Code wrong_admin() { return unblock(dir_, view("admin-wrong"), view("5555")); }
    Code right_admin() { return unblock(dir_, view(kStoreAdminCode), view("5555")); }
};

TEST(AdminCodeDelay, GrowsFromTheFourthTryAndIsCapped) {
    const std::pair<std::uint32_t, std::uint64_t> table[] = {
        {0, 0}, {1, 0}, {2, 0}, {3, 2}, {4, 4}, {5, 8}, {13, 2048}, {14, kMaxAdminDelaySeconds},
        {1000, kMaxAdminDelaySeconds}, {UINT32_MAX, kMaxAdminDelaySeconds},
    };
    for (const auto &[failures, seconds] : table) EXPECT_EQ(admin_code_delay(failures), seconds) << failures;
}

TEST_F(AdminDelayTest, TriesTooSoonAreRefusedUnevaluatedAndUncounted) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wrong_admin(), Code::wrong_code) << i;
    EXPECT_EQ(counter_on_disk().admin_failures, 3u);
    EXPECT_EQ(counter_on_disk().last_admin_failure, fake_now);

    // Even the right code waits: it is not evaluated at all.
    EXPECT_EQ(right_admin(), Code::admin_code_delayed);
    fake_now += admin_code_delay(3) - 1;
    EXPECT_EQ(right_admin(), Code::admin_code_delayed);
    EXPECT_EQ(counter_on_disk().admin_failures, 3u);
    EXPECT_EQ(tries_on_disk(), 3);

    fake_now += 1;
    EXPECT_EQ(wrong_admin(), Code::wrong_code);
    EXPECT_EQ(counter_on_disk().admin_failures, 4u);
    fake_now += admin_code_delay(4) - 1;
    EXPECT_EQ(right_admin(), Code::admin_code_delayed);
    fake_now += 1;
    ASSERT_EQ(right_admin(), Code::ok);
    EXPECT_EQ(counter_on_disk().admin_failures, 0u);
    EXPECT_EQ(counter_on_disk().last_admin_failure, 0u);
    EXPECT_EQ(store_->present_code(view("5555")), Code::ok);
}

TEST_F(AdminDelayTest, TheCountLivesOnDiskThroughOtherWrites) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(wrong_admin(), Code::wrong_code);
    // Access-code presentations and code changes rewrite the counter file;
    // they carry the administrator failures over.
    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    EXPECT_EQ(store_->present_code(view(kStoreAccessCode)), Code::ok);
    ASSERT_EQ(change_code(dir_, view(kStoreAccessCode), view("4321")), Code::ok);
    EXPECT_EQ(counter_on_disk().admin_failures, 3u);
    std::unique_ptr<DiskDevice> fresh;
    StoreStatus status;
    ASSERT_EQ(DiskDevice::open(dir_, fresh), Code::ok);
    ASSERT_EQ(read_store_status(dir_, status), Code::ok);
    EXPECT_EQ(status.admin_failures, 3u);
    EXPECT_EQ(right_admin(), Code::admin_code_delayed);
}

TEST_F(AdminDelayTest, NeverABlockForGood) {
    // However many failures, the wait is at most the cap.
    for (std::uint32_t i = 0; i < 40; ++i) {
        fake_now += admin_code_delay(i);
        ASSERT_EQ(wrong_admin(), Code::wrong_code) << i;
    }
    EXPECT_EQ(right_admin(), Code::admin_code_delayed);
    fake_now += kMaxAdminDelaySeconds;
    ASSERT_EQ(right_admin(), Code::ok);

    // A failure recorded in the future (the clock was set back since) does
    // not hold the next try.
    for (int i = 0; i < 5; ++i) {
        fake_now += admin_code_delay(static_cast<std::uint32_t>(i));
        ASSERT_EQ(wrong_admin(), Code::wrong_code);
    }
    fake_now -= 86400;
    EXPECT_EQ(right_admin(), Code::ok);
}

// Unblocking is how a missing, damaged or foreign counter is made whole:
// with none, no failure is known, and the new counter is written whole,
// bound to its store. The counter's state tells which it was.
TEST_F(AdminDelayTest, UnblockRepairsAMissingDamagedOrForeignCounter) {
    StoreId other{};
    other.fill(0x5a);
    const struct {
        const char *name;
        std::optional<Bytes> counter;  // none: the file is removed
        CounterState state;
    } cases[] = {
        {"missing", std::nullopt, CounterState::missing},
        {"one byte", Bytes{0x01}, CounterState::damaged},
        {"another store's", encode_tries(other, TryState{}), CounterState::foreign},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.counter) support::write_bytes(dir_ / kTriesFileName, *c.counter);
        else fs::remove(dir_ / kTriesFileName);
        CounterState state = CounterState::whole;
        ASSERT_EQ(read_counter_state(dir_, state), Code::ok);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(wrong_admin(), Code::wrong_code);
        EXPECT_EQ(counter_on_disk().tries_left, 0) << "the access code stays blocked until the right administrator code";
        EXPECT_EQ(counter_on_disk().admin_failures, 1u);
        ASSERT_EQ(right_admin(), Code::ok);
        EXPECT_EQ(tries_on_disk(), 3);
        ASSERT_EQ(read_counter_state(dir_, state), Code::ok);
        EXPECT_EQ(state, CounterState::whole);
    }
}

}  // namespace
}  // namespace corvsec::store
