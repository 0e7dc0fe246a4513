// One open key store used from many threads at once: every private-key
// operation from eight threads with each result checked by the public
// operation, and D_RET, V_CODE, CL_DEV and OP_DEV racing with them. Every
// call answers 0 or the code its moment calls for, never a wrong result;
// the sanitizer builds catch a read of a wiped key.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "corvsec.h"
#include "support/device_race.h"
#include "support/test_store.h"

namespace {

using namespace corvsec::support;
using corvsec::Code;
using corvsec::store::Profile;

constexpr const char *kAccessCode = "Race-access-1";
constexpr int kThreads = 8;

class ApiThreads : public ::testing::TestWithParam<Profile> {
protected:
    void SetUp() override {
        const auto options = test_store_options(folder_.path() / "store", folder_.path() / "escrow.pem", GetParam(),
                                                kAccessCode, "Race-admin-22");
        ASSERT_EQ(corvsec::store::create_store(options), Code::ok);
        point_library_at(environment_, folder_.path() / "drives", options.dir);
        ASSERT_EQ(open_device(CORVSEC_DEVICE_NAME, handle_, context_), CORVSEC_OK);
        ASSERT_EQ(present_code(kAccessCode), CORVSEC_OK);
        ASSERT_TRUE(fields_.read(context_));
    }
    void TearDown() override { close_device(handle_); }

    TempFolder folder_{"corvsec_api_threads"};
    ScopedEnvironment environment_;
    std::int32_t handle_ = 0;
    DeviceFields fields_;
    std::uint8_t context_[CORVSEC_CONTEXT_SIZE] = {};
};

TEST_P(ApiThreads, EveryOperationFromEightThreadsGivesCheckedResults) {
    RaceTally tally;
    run_together(kThreads, [&](int t) {
        for (int round = 0; round < 24; ++round)
            race_call(kRaceOperations[(t + round) % kRaceOperationCount], fields_, t, round, tally);
    });
    EXPECT_GE(tally.successes(), kThreads * 24);
    expect_codes_among(tally, {CORVSEC_OK});
}

TEST_P(ApiThreads, CodeForgottenAndPresentedWhileThreadsWork) {
    RaceTally tally;
    race_while(kThreads, fields_, context_, tally, [&] {
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(forget_code(), CORVSEC_OK);
            std::this_thread::yield();
            EXPECT_EQ(present_code(kAccessCode), CORVSEC_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_GT(tally.successes(), 0);
    expect_codes_among(tally, {CORVSEC_OK, CORVSEC_CODE_NOT_PRESENTED});
}

TEST_P(ApiThreads, DeviceClosedAndOpenedWhileThreadsWork) {
    RaceTally tally;
    race_while(kThreads, fields_, context_, tally, [&] {
        for (int i = 0; i < 15; ++i) {
            const std::int32_t before = handle_;
            if (i % 3 == 0) {
                // OP_DEV on the open device closes it first.
                EXPECT_EQ(open_device(CORVSEC_DEVICE_NAME, handle_, context_), CORVSEC_OK);
            } else {
                EXPECT_EQ(close_device(handle_), CORVSEC_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(open_device(CORVSEC_DEVICE_NAME, handle_, context_), CORVSEC_OK);
            }
            EXPECT_NE(handle_, before);
            EXPECT_EQ(close_device(before), CORVSEC_DEVICE_NOT_OPEN) << "a stale handle";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(present_code(kAccessCode), CORVSEC_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    EXPECT_GT(tally.successes(), 0);
    expect_codes_among(tally, {CORVSEC_OK, CORVSEC_DEVICE_NOT_OPEN, CORVSEC_CODE_NOT_PRESENTED});
}

// Opens from several threads at once: each gets a handle of its own, and
// only the last one names the open device.
TEST_P(ApiThreads, ConcurrentOpensLeaveOneOpenDevice) {
    std::vector<std::int32_t> handles(kThreads, 0);
    std::vector<int> codes(kThreads, -1);
    run_together(kThreads, [&](int t) { codes[t] = open_device(CORVSEC_DEVICE_NAME, handles[t]); });
    EXPECT_EQ(std::set<int>(codes.begin(), codes.end()), std::set<int>{CORVSEC_OK});
    EXPECT_EQ(std::set<std::int32_t>(handles.begin(), handles.end()).size(), handles.size());
    int closed = 0;
    for (std::int32_t handle : handles) {
        const int code = close_device(handle);
        EXPECT_TRUE(code == CORVSEC_OK || code == CORVSEC_DEVICE_NOT_OPEN) << code;
        closed += code == CORVSEC_OK;
    }
    EXPECT_EQ(closed, 1);
    handle_ = 0;
}

// The code presented from several threads at once, while others sign.
TEST_P(ApiThreads, ConcurrentCodesAllSucceed) {
    RaceTally tally;
    std::vector<int> codes(kThreads, -1);
    run_together(kThreads, [&](int t) {
        if (t % 2 == 0) {
            codes[t] = present_code(kAccessCode);
        } else {
            codes[t] = CORVSEC_OK;
            for (int round = 0; round < 8; ++round) race_call(RaceOperation::sign, fields_, t, round, tally);
        }
    });
    EXPECT_EQ(std::set<int>(codes.begin(), codes.end()), std::set<int>{CORVSEC_OK});
    expect_codes_among(tally, {CORVSEC_OK});
}

INSTANTIATE_TEST_SUITE_P(Profiles, ApiThreads, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const auto &info) { return info.param == Profile::short_key ? "short" : "long"; });

}  // namespace
