// The access code: presentation, the try counter, blocking, unblocking,
// changing the code, and forgetting keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/key_store.h"
#include "store/store_layout.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::view;

// Takes a real key store in a temporary folder through right and wrong codes, checking the
// answers, the tries left and whether private keys can be had. Codes are presented through an open
// KeyStore handle, while unblock and change_code work on the store's folder beside it. Both meet
// in the files on disk, so what one changes the other sees at its next call. A wrong code spends
// one of three tries, the right one restores them, and at zero it takes the administrator code to
// go on.
constexpr std::string_view kAccessCode = "1234";
constexpr std::string_view kAdminCode = "admin-5678";
// As long as the access code, so it is refused for its content and not its length.
constexpr std::string_view kWrongCode = "9999";

class CodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(create_store(options(kTestKdfCost)), Code::ok);
        ASSERT_EQ(KeyStore::open(dir_, store_), Code::ok);
    }

    // The cost is a parameter because one test needs a derivation slow enough to interrupt.
    CreateOptions options(const KdfCost &cost) const {
        CreateOptions o = support::test_store_options(dir_, root_ / "escrow.pem", Profile::short_key, kAccessCode,
                                                      kAdminCode);
        o.kdf_cost = cost;
        return o;
    }

    int tries_left() const {
        StoreStatus status;
        EXPECT_EQ(store_->status(status), Code::ok);
        // Each look at the tries also checks that blocked is set exactly when none are left.
        EXPECT_EQ(status.blocked, status.tries_left == 0);
        return status.tries_left;
    }

    // The counter as it stands on disk, read without the lock.
    int tries_on_disk() const { return counter_on_disk().tries_left; }
    // The whole counter file as it stands; tries_left -1 when it does not decode.
    TryState counter_on_disk() const {
        PublicPart part;
        TryState state;
        // The tries decode only against the store_id from the public file, so both files are read.
        // A failure gives -1, which matches no expected count, so a polling caller simply looks
        // again.
        if (decode_public_part(support::read_bytes(dir_ / kPublicFileName), part) != Code::ok ||
            decode_tries(support::read_bytes(dir_ / kTriesFileName), part.store_id, false, state) != Code::ok)
            state.tries_left = -1;
        return state;
    }

    void block() {
        // Needs a full counter: with a try already spent, the last round would answer blocked
        // instead of wrong_code and fail here.
        for (int i = 0; i < kMaxTries; ++i) ASSERT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    }

    const support::TempFolder folder_{"store_code"};  // outlives the store handle below
    const fs::path root_ = folder_.path();
    const fs::path dir_ = root_ / "store";
    std::unique_ptr<KeyStore> store_;
};

TEST_F(CodeTest, RightCodeUnlocksAndWrongCodeCountsATry) {
    const crypto::RsaKey *key = nullptr;
    EXPECT_EQ(store_->private_key(0, key), Code::code_not_presented);
    EXPECT_FALSE(store_->unlocked());

    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    EXPECT_FALSE(store_->unlocked());
    // The counter goes from 3 to 2 here, to 1 after "123", and back to 3 with the right code.
    EXPECT_EQ(tries_left(), 2);
    // A prefix or an extension of the right code is just as wrong.
    EXPECT_EQ(store_->present_code(view("123")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 1);

    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    EXPECT_TRUE(store_->unlocked());
    EXPECT_EQ(tries_left(), 3);
    ASSERT_EQ(store_->private_key(0, key), Code::ok);
    EXPECT_TRUE(key->has_private());
}

TEST_F(CodeTest, ThreeWrongCodesBlockEvenTheRightOne) {
    // Unlocked first, so that the check after block() shows the keys being dropped and not merely
    // never loaded.
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    block();
    EXPECT_FALSE(store_->unlocked());
    EXPECT_EQ(tries_left(), 0);
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::blocked);
    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::blocked);
    // Codes presented while blocked are not counted, so the counter stays at 0 and does not go
    // below it.
    EXPECT_EQ(tries_left(), 0);
    EXPECT_FALSE(store_->unlocked());

    // So does another handle, opened afterwards.
    std::unique_ptr<KeyStore> other;
    ASSERT_EQ(KeyStore::open(dir_, other), Code::ok);
    EXPECT_EQ(other->present_code(view(kAccessCode)), Code::blocked);
}

TEST_F(CodeTest, SuccessRestoresTheTriesSoWrongCodesMustBeConsecutive) {
    // Six wrong codes in all, twice the limit, yet no block: each round goes 3, 2, 1 and back to
    // 3.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
        EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
        EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
        EXPECT_EQ(tries_left(), 3);
    }
}

TEST_F(CodeTest, CodesOfNoPossibleLengthAreRefusedWithoutATry) {
    EXPECT_EQ(store_->present_code(ByteView{}), Code::bad_argument);
    std::string overlong(257, '1');
    // Empty and overlong codes are turned away before the counter is touched. Counting them would
    // leave 1 try below instead of 3.
    EXPECT_EQ(store_->present_code(view(overlong)), Code::bad_argument);
    EXPECT_EQ(tries_left(), 3);
}

TEST_F(CodeTest, UnblockNeedsTheAdministratorCode) {
    block();
    // The access code cannot unblock, even though it is the right one for the store, nor can a
    // code that differs from the administrator's in its last digit.
    EXPECT_EQ(unblock(dir_, view(kAccessCode), view("5555")), Code::wrong_code);
    EXPECT_EQ(unblock(dir_, view("admin-5679"), view("5555")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 0);

    // Unblocking sets a new access code in the same step, so the old one is wrong from here on,
    // also for the handle that was already open.
    ASSERT_EQ(unblock(dir_, view(kAdminCode), view("5555")), Code::ok);
    EXPECT_EQ(tries_left(), 3);
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::wrong_code);
    EXPECT_EQ(store_->present_code(view("5555")), Code::ok);
    // The administrator code itself is not an access code.
    EXPECT_EQ(store_->present_code(view(kAdminCode)), Code::wrong_code);
}

TEST_F(CodeTest, ChangeCodeSpendsATryAndReplacesTheCode) {
    // The old code is checked against the same counter as a presentation, so change_code gives no
    // extra guesses.
    EXPECT_EQ(change_code(dir_, view(kWrongCode), view("4321")), Code::wrong_code);
    EXPECT_EQ(tries_left(), 2);
    ASSERT_EQ(change_code(dir_, view(kAccessCode), view("4321")), Code::ok);
    EXPECT_EQ(tries_left(), 3);
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::wrong_code);
    EXPECT_EQ(store_->present_code(view("4321")), Code::ok);
    // Unblocking still works with the unchanged administrator code.
    ASSERT_EQ(unblock(dir_, view(kAdminCode), view(kAccessCode)), Code::ok);
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
}

TEST_F(CodeTest, ChangeCodeOfABlockedStoreIsRefused) {
    block();
    // The code is right, but a blocked store refuses before that counts; otherwise changing the
    // code would be a way around the block.
    EXPECT_EQ(change_code(dir_, view(kAccessCode), view("4321")), Code::blocked);
    ASSERT_EQ(unblock(dir_, view(kAdminCode), view(kAccessCode)), Code::ok);
    EXPECT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
}

TEST_F(CodeTest, AdministrationOfAMissingStore) {
    fs::path none = root_ / "none";
    EXPECT_EQ(unblock(none, view(kAdminCode), view("1")), Code::store_missing);
    EXPECT_EQ(change_code(none, view(kAccessCode), view("1")), Code::store_missing);
    EXPECT_EQ(unblock(dir_, view(kAdminCode), ByteView{}), Code::bad_argument);
    // An empty new code is refused without spending a try, although the old code given is right:
    // the counter below still reads 3.
    EXPECT_EQ(change_code(dir_, view(kAccessCode), ByteView{}), Code::bad_argument);
    EXPECT_EQ(tries_left(), 3);
}

TEST_F(CodeTest, AHandleOpenedBeforeACodeChangeSeesTheNewCode) {
    std::unique_ptr<KeyStore> early;
    ASSERT_EQ(KeyStore::open(dir_, early), Code::ok);
    ASSERT_EQ(change_code(dir_, view(kAccessCode), view("4321")), Code::ok);
    // The early handle must judge by what is on disk now. Code data kept from open() would still
    // accept the old code.
    EXPECT_EQ(early->present_code(view(kAccessCode)), Code::wrong_code);
    EXPECT_EQ(early->present_code(view("4321")), Code::ok);
}

TEST_F(CodeTest, LockForgetsTheKeysAndAWrongCodeLocksToo) {
    ASSERT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    const crypto::RsaKey *key = nullptr;
    ASSERT_EQ(store_->private_key(1, key), Code::ok);
    store_->lock();
    EXPECT_FALSE(store_->unlocked());
    // While locked, the answer is the same whatever number is asked for, 9 included.
    for (int number : {0, 1, 2, 9}) EXPECT_EQ(store_->private_key(number, key), Code::code_not_presented);

    ASSERT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    // A wrong code costs more than a try: keys unlocked earlier are gone, and the right code has
    // to be presented again.
    EXPECT_EQ(store_->present_code(view(kWrongCode)), Code::wrong_code);
    EXPECT_FALSE(store_->unlocked());
    EXPECT_EQ(store_->private_key(2, key), Code::code_not_presented);
}

// The spent try reaches the disk before the code is checked: a process
// killed while deriving the key keeps the try spent, even for the right code.
TEST_F(CodeTest, SpentTryIsOnDiskBeforeTheCodeIsChecked) {
    // The handle goes before its folder is removed, and the escrow file goes too, so that
    // create_store starts afresh at the higher cost.
    store_.reset();
    fs::remove_all(dir_);
    fs::remove(root_ / "escrow.pem");
    ASSERT_EQ(create_store(options(KdfCost{17, 8, 1})), Code::ok);  // about 128 MiB: slow enough to watch

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit on both paths, so it never runs the fixture's destructors
        // or the rest of the test program on the parent's folder.
        std::unique_ptr<KeyStore> store;
        if (KeyStore::open(dir_, store) != Code::ok) ::_exit(10);
        ::_exit(static_cast<int>(store->present_code(view(kAccessCode))));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen_spent = false;
    while (!seen_spent && std::chrono::steady_clock::now() < deadline) {
        // 2 is the full counter less the spent try. A 3, or the -1 of a read that did not decode,
        // means looking again until the deadline.
        seen_spent = tries_on_disk() == 2;
        if (!seen_spent) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting before the checks makes sure the child is gone, so nothing can still change the
    // counter that is read below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(seen_spent) << "the try was not recorded before the check";
    // Had the child finished, the right code would have restored the tries, and a 2 on disk could
    // no longer be expected.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the check finished before the kill";
    EXPECT_EQ(tries_on_disk(), 2);

    ASSERT_EQ(KeyStore::open(dir_, store_), Code::ok);
    // A new handle takes the counter as it stands: opening a store does not give the try back.
    EXPECT_EQ(tries_left(), 2);
}

}  // namespace
}  // namespace corvsec::store
