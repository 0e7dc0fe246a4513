// Several processes using one store at once: every try is counted exactly
// once, and rewrites never leave a damaged or half-written store, also when
// the writer is killed at any point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_layout.h"
#include "store/test_seams.h"
#include "store/store_lock.h"
#include "support/random_killer.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::view;

using support::kStoreAccessCode;
using support::kStoreAdminCode;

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
    int tries_left() const {
        std::unique_ptr<DiskDevice> store;
        StoreStatus status;
        if (DiskDevice::open(dir_, store) != Code::ok || read_store_status(dir_, status) != Code::ok) return -1;
        return status.tries_left;
    }

    // The store as a fresh process would find it: it opens, the code unlocks
    // it, its keys match its accreditations, and no temporary is left over.
    void expect_consistent(std::string_view code) const {
        std::unique_ptr<DiskDevice> store;
        ASSERT_EQ(DiskDevice::open(dir_, store), Code::ok);
        ASSERT_EQ(store->present_code(view(code)), Code::ok);
        for (int number : {0, 1, 2, 9}) {
            Bytes accreditation;
            ASSERT_EQ(store->accreditation(number, accreditation), Code::ok);
            EXPECT_EQ(store->check_accreditation(accreditation), Code::ok);
        }
        EXPECT_EQ(support::names_in(dir_),
                  (std::vector<std::string>{"escrow.path", "lock", "private.dat", "public.dat", "tries.dat"}));
    }

    const support::DiskStore disk_{"store_concurrency"};
    const fs::path dir_ = disk_.store();
};

int present_once(const fs::path &dir, std::string_view code) {
    std::unique_ptr<DiskDevice> store;
    if (Code opened = DiskDevice::open(dir, store); opened != Code::ok) return 100 + static_cast<int>(opened);
    return static_cast<int>(store->present_code(view(code)));
}

// Guessing processes at once, each guessing `guesses` times.
struct Guessers {
    int processes;
    int guesses;
};

class GuessingTest : public ConcurrencyTest, public ::testing::WithParamInterface<Guessers> {};

TEST_P(GuessingTest, NeverMoreThanThreeWrongCodesAreEvaluated) {
    const Guessers g = GetParam();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::function<int()>> jobs(static_cast<std::size_t>(g.processes), [&] {
            // Exit status: the number of guesses evaluated (wrong_code), or
            // 100 + a code other than wrong_code and blocked.
            int evaluated = 0;
            for (int i = 0; i < g.guesses; ++i) {
                const int outcome = present_once(dir_, "wrong");
                if (outcome == static_cast<int>(Code::wrong_code)) ++evaluated;
                else if (outcome != static_cast<int>(Code::blocked)) return 100 + outcome;
            }
            return evaluated;
        });
        int evaluated = 0;
        for (int status : run_together(jobs)) {
            ASSERT_LT(status, 100) << "round " << round;
            evaluated += status;
        }
        // Three tries: three wrong codes, then the store is blocked.
        EXPECT_EQ(evaluated, kMaxTries) << "round " << round;
        EXPECT_EQ(tries_left(), 0);
        ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Processes, GuessingTest,
                         ::testing::Values(Guessers{4, 1}, Guessers{8, 1}, Guessers{8, 3}),
                         [](const auto &info) {
                             return std::to_string(info.param.processes) + "_processes_" +
                                    std::to_string(info.param.guesses) + "_guesses";
                         });

std::uint64_t fixed_clock() { return 1'700'000'000; }

// The administrator code the same way: with the clock standing still, no
// more than the free tries are ever evaluated, however many guess at once.
TEST_F(ConcurrencyTest, NeverMoreThanTheFreeAdministratorCodesAreEvaluated) {
    detail::use_admin_clock_for_testing(&fixed_clock);
    std::vector<std::function<int()>> jobs(8, [&] {
        return static_cast<int>(unblock(dir_, view("admin-wrong"), view(kStoreAccessCode)));
    });
    std::map<int, int> outcomes;
    for (int status : run_together(jobs)) ++outcomes[status];
    detail::use_admin_clock_for_testing(nullptr);
    EXPECT_EQ(outcomes, (std::map<int, int>{{static_cast<int>(Code::wrong_code), static_cast<int>(kFreeAdminFailures)},
                                            {static_cast<int>(Code::admin_code_delayed), 8 - static_cast<int>(kFreeAdminFailures)}}));
}

TEST_F(ConcurrencyTest, CodeChangesDuringUseLeaveAConsistentStore) {
    constexpr int kRounds = 8;
    auto changer = [&] {
        for (int i = 0; i < kRounds; ++i)
            if (Code c = change_code(dir_, view(kStoreAccessCode), view(kStoreAccessCode)); c != Code::ok)
                return 100 + static_cast<int>(c);
        return 0;
    };
    auto user = [&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_ptr<DiskDevice> store;
            if (Code c = DiskDevice::open(dir_, store); c != Code::ok) return 100 + static_cast<int>(c);
            if (Code c = store->present_code(view(kStoreAccessCode)); c != Code::ok) return static_cast<int>(c);
            const crypto::RsaKey *key = nullptr;
            if (store->private_key(0, key) != Code::ok || !key->has_private()) return 99;
            StoreStatus status;
            if (Code c = read_store_status(dir_, status); c != Code::ok) return 100 + static_cast<int>(c);
        }
        return 0;
    };
    std::vector<int> statuses = run_together({changer, changer, user, user, user});
    EXPECT_EQ(statuses, std::vector<int>(5, 0));
    EXPECT_EQ(tries_left(), 3);
    expect_consistent(kStoreAccessCode);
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

// ---- Writers killed at random points ------------------------------------------

constexpr int kKills = 40;

class KilledWriterTest : public ConcurrencyTest {
protected:
    // Which of the two codes opens the store; fails the test unless exactly one does.
    std::string_view working_code(std::string_view a, std::string_view b) {
        std::unique_ptr<DiskDevice> store;
        EXPECT_EQ(DiskDevice::open(dir_, store), Code::ok);
        if (!store) return {};
        const Code first = store->present_code(view(a));
        if (first == Code::ok) return a;
        EXPECT_EQ(first, Code::wrong_code);
        EXPECT_EQ(store->present_code(view(b)), Code::ok) << "neither code opens the store";
        return b;
    }

    // What a killed writer may leave beside the store's files: the temporary
    // name of a file it was replacing, holding the whole new file, flushed;
    // the next write of that file removes it. Never partial content.
    void expect_only_whole_temporaries() const {
        PublicPart owner;
        ASSERT_EQ(decode_public_part(support::read_bytes(dir_ / kPublicFileName), owner), Code::ok);
        for (const std::string &name : support::names_in(dir_)) {
            if (name == kLockFileName || name == kPublicFileName || name == kPrivateFileName || name == kTriesFileName ||
                name == kEscrowPathFileName)
                continue;
            const Bytes content = support::read_bytes(dir_ / name);
            PublicPart part;
            TryState state;
            if (name.rfind(std::string(".") + kPublicFileName + ".corvsec-tmp-", 0) == 0) {
                EXPECT_EQ(decode_public_part(content, part), Code::ok) << name;
            } else if (name.rfind(std::string(".") + kTriesFileName + ".corvsec-tmp-", 0) == 0) {
                EXPECT_EQ(decode_tries(content, owner.store_id, false, state), Code::ok) << name;
            } else {
                ADD_FAILURE() << "not a temporary of a file being replaced: " << name;
            }
        }
    }

    support::RandomKiller killer_;
};

// A code change killed anywhere leaves the old code or the new one working,
// never both nor neither, and no try is gained.
TEST_F(KilledWriterTest, AKilledCodeChangeLeavesTheOldCodeOrTheNew) {
    SCOPED_TRACE("random seed " + std::to_string(killer_.seed()));
    std::string current(kStoreAccessCode);
    killer_.calibrate([&] { return static_cast<int>(change_code(dir_, view(current), view(current))); });
    for (int round = 0; round < kKills; ++round) {
        const std::string next = "code-" + std::to_string(round);
        const int before = tries_left();
        killer_.run_and_kill([&] { return static_cast<int>(change_code(dir_, view(current), view(next))); });
        const int after = tries_left();
        EXPECT_GE(after, 0) << "round " << round << ": the store no longer opens";
        EXPECT_LE(after, before) << "round " << round;
        current = std::string(working_code(current, next));
        expect_only_whole_temporaries();
    }
    ASSERT_EQ(change_code(dir_, view(current), view(current)), Code::ok);
    expect_consistent(current);
}

// A wrong code killed anywhere never gains a try: the count only goes down
// until the store is unblocked.
TEST_F(KilledWriterTest, AKilledWrongCodeNeverGainsATry) {
    SCOPED_TRACE("random seed " + std::to_string(killer_.seed()));
    killer_.calibrate([&] { return present_once(dir_, "wrong"); });
    for (int round = 0; round < kKills; ++round) {
        const int before = tries_left();
        if (before == 0) {
            ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
        }
        const int start = tries_left();
        const bool killed = killer_.run_and_kill([&] { return present_once(dir_, "wrong"); });
        const int after = tries_left();
        EXPECT_GE(after, 0) << "round " << round << ": the store no longer opens";
        EXPECT_LE(after, start) << "round " << round;
        if (!killed) {
            EXPECT_EQ(after, start - 1) << "round " << round;
        }
    }
    ASSERT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
    expect_consistent(kStoreAccessCode);
}

// A wrong administrator code killed anywhere never takes back its failure.
TEST_F(KilledWriterTest, AKilledWrongAdministratorCodeNeverGainsATry) {
    SCOPED_TRACE("random seed " + std::to_string(killer_.seed()));
    auto failures = [&] {
        std::unique_ptr<DiskDevice> store;
        StoreStatus status;
        EXPECT_EQ(DiskDevice::open(dir_, store), Code::ok);
        if (!store || read_store_status(dir_, status) != Code::ok) return 0u;
        return status.admin_failures;
    };
    static std::uint64_t clock_value = 0;
    clock_value = 1'700'000'000;
    detail::use_admin_clock_for_testing([] { return clock_value; });
    killer_.calibrate([&] { return static_cast<int>(unblock(dir_, view("admin-wrong"), view(kStoreAccessCode))); });
    for (int round = 0; round < kKills; ++round) {
        const std::uint32_t before = failures();
        clock_value += admin_code_delay(before);  // no try waits: each one is evaluated
        killer_.run_and_kill([&] { return static_cast<int>(unblock(dir_, view("admin-wrong"), view(kStoreAccessCode))); });
        EXPECT_GE(failures(), before) << "round " << round;
    }
    clock_value += admin_code_delay(failures());
    EXPECT_EQ(unblock(dir_, view(kStoreAdminCode), view(kStoreAccessCode)), Code::ok);
    detail::use_admin_clock_for_testing(nullptr);
    EXPECT_EQ(failures(), 0u);
    expect_consistent(kStoreAccessCode);
}

}  // namespace
}  // namespace corvsec::store
