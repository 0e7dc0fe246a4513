// One open token used from many threads at once, on SoftHSMv2: every
// private-key operation from eight threads with each result checked by the
// public operation, D_RET, V_CODE, CL_DEV and OP_DEV racing with them, and
// the token pulled (through the fault-injecting module) while eight threads
// work: from then on every call answers token_removed, and the next OP_DEV
// opens the token anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "corvsec.h"
#include "support/device_race.h"
#include "support/soft_token.h"

namespace {

using corvsec::device::Profile;
using namespace corvsec::support;

constexpr int kThreads = 8;

class TokenThreads : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, because the tests differ in the module they need and
    // one has to set fault rules before the token is used.
    void start(const std::string &module) {
        if (!soft_tokens_available()) GTEST_SKIP() << "softhsm2-util is not installed";
        token_ = std::make_unique<SoftToken>(module);
        std::string detail;
        ASSERT_EQ(token_->provision(Profile::short_key, detail), CORVSEC_OK) << detail;
        open_and_login();
    }
    // The fields are read after the code is presented and are what the racing calls work on. The
    // test that loses the token runs this again, since both the handle and the login are gone by
    // then.
    void open_and_login() {
        ASSERT_EQ(open_device(kDeviceName, handle_, context_), CORVSEC_OK);
        ASSERT_EQ(present_code(kUserPin), CORVSEC_OK);
        ASSERT_TRUE(fields_.read(context_));
    }
    void TearDown() override {
        // Zero stands for no open device. TearDown runs before the members are destroyed, so the
        // device is closed while its token still exists.
        if (handle_ != 0) close_device(handle_);
    }

    std::unique_ptr<SoftToken> token_;
    std::int32_t handle_ = 0;
    DeviceFields fields_;
    std::uint8_t context_[CORVSEC_CONTEXT_SIZE] = {};
};

TEST_F(TokenThreads, EveryOperationFromEightThreadsGivesCheckedResults) {
    ASSERT_NO_FATAL_FAILURE(start("softhsm2"));
    RaceTally tally;
    run_together(kThreads, [&](int t) {
        for (int round = 0; round < 16; ++round)
            race_call(kRaceOperations[(t + round) % kRaceOperationCount], fields_, t, round, tally);
    });
    // Eight threads of 16 rounds make 128 calls, and at least that many successes must be counted.
    EXPECT_GE(tally.successes(), kThreads * 16);
    expect_codes_among(tally, {CORVSEC_OK});
}

TEST_F(TokenThreads, LogoutAndLoginWhileThreadsWork) {
    ASSERT_NO_FATAL_FAILURE(start("softhsm2"));
    RaceTally tally;
    race_while(kThreads, fields_, context_, tally, [&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(forget_code(), CORVSEC_OK);
            // Gives the working threads a chance to run into the time without a login, while the
            // sleep below leaves them time to succeed again.
            std::this_thread::yield();
            EXPECT_EQ(present_code(kUserPin), CORVSEC_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // How many calls fall into a logged-in stretch depends on timing, so only some success is
    // asked for.
    EXPECT_GT(tally.successes(), 0);
    expect_codes_among(tally, {CORVSEC_OK, CORVSEC_CODE_NOT_PRESENTED});
}

TEST_F(TokenThreads, TokenClosedAndOpenedWhileThreadsWork) {
    ASSERT_NO_FATAL_FAILURE(start("softhsm2"));
    RaceTally tally;
    race_while(kThreads, fields_, context_, tally, [&] {
        for (int i = 0; i < 8; ++i) {
            // open_device() overwrites handle_, so the old handle is kept to prove it dead. Even
            // turns open over the open device and odd turns close it first, four of each; either
            // way the old handle must be refused.
            const std::int32_t before = handle_;
            if (i % 2 == 0) {
                EXPECT_EQ(open_device(kDeviceName, handle_, context_), CORVSEC_OK);
            } else {
                EXPECT_EQ(close_device(handle_), CORVSEC_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(open_device(kDeviceName, handle_, context_), CORVSEC_OK);
            }
            EXPECT_EQ(close_device(before), CORVSEC_DEVICE_NOT_OPEN) << "a stale handle";
            // A fresh opening starts without a code, so it is presented again on every turn. Until
            // then the threads may be answered CORVSEC_CODE_NOT_PRESENTED.
            EXPECT_EQ(present_code(kUserPin), CORVSEC_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_GT(tally.successes(), 0);
    expect_codes_among(tally, {CORVSEC_OK, CORVSEC_DEVICE_NOT_OPEN, CORVSEC_CODE_NOT_PRESENTED});
}

TEST_F(TokenThreads, TokenPulledWhileEightThreadsWork) {
    // The card goes at the 40th signature; envelopes are opened with
    // C_Decrypt, which the removal stops as well.
    ScopedEnvironment rules("CORVFAULT_RULES", std::string("removed-after=C_Sign@40"));
    ASSERT_NO_FATAL_FAILURE(start(CORVFAULT_LIBRARY));
    RaceTally tally;
    // Shared by the threads, hence atomic, while lost_calls is each thread's own.
    std::atomic<int> answered_after_loss{0};
    run_together(kThreads, [&](int t) {
        int lost_calls = 0;
        for (int round = 0; round < 400 && lost_calls < 4; ++round) {
            const int code = race_call(kRaceOperations[(t + round) % kRaceOperationCount], fields_, t, round, tally);
            // The first CORVSEC_TOKEN_REMOVED raises lost_calls to 1. From then on each call
            // counts whatever it answers, so the loop ends after three more, and any other answer
            // among those is recorded as a fault. A thread that never sees the loss stops after
            // 400 rounds.
            if (lost_calls > 0 && code != CORVSEC_TOKEN_REMOVED) ++answered_after_loss;
            if (code == CORVSEC_TOKEN_REMOVED || lost_calls > 0) ++lost_calls;
        }
        EXPECT_EQ(lost_calls, 4) << "thread " << t << " never saw the token go";
    });
    expect_codes_among(tally, {CORVSEC_OK, CORVSEC_TOKEN_REMOVED});
    EXPECT_GT(tally.successes(), 0);
    EXPECT_EQ(answered_after_loss.load(), 0) << "a call after the loss reached the token";

    // Lost for every call, then opened anew once the card is back.
    uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE], status = 0xee;
    int32_t length = 0;
    L_ACCR(&status, 0, &length, accreditation);
    EXPECT_EQ(status, CORVSEC_TOKEN_REMOVED);
    EXPECT_EQ(present_code(kUserPin), CORVSEC_TOKEN_REMOVED);
    // Removing the rule puts the card back. The device stays lost all the same until OP_DEV opens
    // it anew.
    rules.set("CORVFAULT_RULES", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(open_and_login());
    // A new tally is needed, as the first one already holds CORVSEC_TOKEN_REMOVED and only
    // successes are allowed now.
    RaceTally after;
    run_together(kThreads, [&](int t) {
        for (RaceOperation operation : kRaceOperations) race_call(operation, fields_, t, 0, after);
    });
    expect_codes_among(after, {CORVSEC_OK});
}

}  // namespace
