// Several processes using one store at once: every try is counted exactly
// once, and rewrites never leave a damaged or half-written store.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "store/key_store.h"
#include "store/store_layout.h"
#include "store/store_lock.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::view;

constexpr std::string_view kAccessCode = "1234";
constexpr std::string_view kAdminCode = "admin-5678";

// Runs each job in its own process, all released at once; gives each exit
// status (a Code, or 100 + something for a failure inside the job).
std::vector<int> run_together(const std::vector<std::function<int()>> &jobs) {
    int gate[2];
    if (::pipe(gate) != 0) return {};
    std::vector<pid_t> children;
    for (const auto &job : jobs) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0) {
            }
            ::_exit(job());
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // end of file on the pipe: every child starts
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 200);
    }
    return statuses;
}

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(create_store(support::test_store_options(dir_, root_ / "escrow.pem", Profile::short_key,
                                                           kAccessCode, kAdminCode)),
                  Code::ok);
    }

    int tries_left() const {
        std::unique_ptr<KeyStore> store;
        StoreStatus status;
        if (KeyStore::open(dir_, store) != Code::ok || store->status(status) != Code::ok) return -1;
        return status.tries_left;
    }

    // The store as a fresh process would find it: it opens, the code unlocks
    // it, its keys match its accreditations, and no temporary is left over.
    void expect_consistent(std::string_view code) const {
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::open(dir_, store), Code::ok);
        ASSERT_EQ(store->present_code(view(code)), Code::ok);
        for (int number : {0, 1, 2, 9}) {
            Bytes accreditation;
            ASSERT_EQ(store->accreditation(number, accreditation), Code::ok);
            EXPECT_EQ(store->check_accreditation(accreditation), Code::ok);
        }
        EXPECT_EQ(support::names_in(dir_),
                  (std::vector<std::string>{"lock", "private.dat", "public.dat", "tries.dat"}));
    }

    const support::TempFolder folder_{"store_concurrency"};
    const fs::path root_ = folder_.path();
    const fs::path dir_ = root_ / "store";
};

int present_once(const fs::path &dir, std::string_view code) {
    std::unique_ptr<KeyStore> store;
    if (Code opened = KeyStore::open(dir, store); opened != Code::ok) return 100 + static_cast<int>(opened);
    return static_cast<int>(store->present_code(view(code)));
}

TEST_F(ConcurrencyTest, EveryConcurrentWrongCodeIsCounted) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::function<int()>> jobs(4, [&] { return present_once(dir_, "wrong"); });
        std::map<int, int> outcomes;
        for (int status : run_together(jobs)) ++outcomes[status];
        // Three tries: three wrong codes, then the store is blocked.
        EXPECT_EQ(outcomes, (std::map<int, int>{{static_cast<int>(Code::wrong_code), 3},
                                                {static_cast<int>(Code::blocked), 1}}))
            << "round " << round;
        EXPECT_EQ(tries_left(), 0);
        ASSERT_EQ(unblock(dir_, view(kAdminCode), view(kAccessCode)), Code::ok);
    }
}

TEST_F(ConcurrencyTest, CodeChangesDuringUseLeaveAConsistentStore) {
    constexpr int kRounds = 8;
    auto changer = [&] {
        for (int i = 0; i < kRounds; ++i)
            if (Code c = change_code(dir_, view(kAccessCode), view(kAccessCode)); c != Code::ok)
                return 100 + static_cast<int>(c);
        return 0;
    };
    auto user = [&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_ptr<KeyStore> store;
            if (Code c = KeyStore::open(dir_, store); c != Code::ok) return 100 + static_cast<int>(c);
            if (Code c = store->present_code(view(kAccessCode)); c != Code::ok) return static_cast<int>(c);
            const crypto::RsaKey *key = nullptr;
            if (store->private_key(0, key) != Code::ok || !key->has_private()) return 99;
            StoreStatus status;
            if (Code c = store->status(status); c != Code::ok) return 100 + static_cast<int>(c);
        }
        return 0;
    };
    std::vector<int> statuses = run_together({changer, changer, user, user, user});
    EXPECT_EQ(statuses, std::vector<int>(5, 0));
    EXPECT_EQ(tries_left(), 3);
    expect_consistent(kAccessCode);
}

TEST_F(ConcurrencyTest, AStoreHeldTooLongIsBusy) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        StoreLock lock;
        Code c = StoreLock::acquire(dir_, LockMode::exclusive, lock);
        (void)!::write(gate[1], "x", 1);
        ::sleep(c == Code::ok ? 3 : 0);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(gate[0], &c, 1), 1);
    StoreLock shared;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StoreLock::acquire(dir_, LockMode::shared, shared, std::chrono::milliseconds(200)), Code::store_busy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // A shared lock does not wait for another shared lock, and a waiter gets
    // the lock once the holder is gone.
    EXPECT_EQ(StoreLock::acquire(dir_, LockMode::shared, shared, std::chrono::seconds(10)), Code::ok);
    StoreLock second;
    EXPECT_EQ(StoreLock::acquire(dir_, LockMode::shared, second, std::chrono::milliseconds(0)), Code::ok);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(gate[0]);
    ::close(gate[1]);
}

}  // namespace
}  // namespace corvsec::store
