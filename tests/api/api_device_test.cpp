// The device through the C interface: opening and closing, the access code
// and its try counter, which operations need the open device and which the
// code, and the key operations over a real store in both profiles.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/code.h"
#include "corvsec.h"
#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_layout.h"
#include "support/test_store.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Code;
using corvsec::store::Profile;
using Bytes = std::vector<std::uint8_t>;

// Tests fill an output buffer with this value before a call and then check that the bytes past the
// reported length still hold it, so a write beyond the room a call may use shows up as a changed
// byte.
constexpr std::uint8_t kCanary = 0xa7;
// Both codes begin with "Zq7", and so does the admin code. The log test searches each line for
// that prefix, so a code changed to another prefix would slip past its check for secrets.
constexpr const char *kAccessCode = "Zq7-access";
constexpr const char *kWrongCode = "Zq7-wrong";

// Statuses come back as bytes widened to int, while Code does not convert to int by itself. The
// cast lets both sides of a comparison have one type.
int code(Code c) { return static_cast<int>(c); }

// Goes only into the making of the stores; no test here presents it to the device.
constexpr const char *kAdminCode = "Zq7-admin-code";

// The store every test's copy starts from.
fs::path pristine_store(Profile profile) {
    // Takes the same two codes as use_store(), so a copy of this folder opens with kAccessCode.
    // Callers only copy out of it: a change made here would reach the tests that start from it
    // later.
    return corvsec::support::DiskStore::pristine(profile, kAccessCode, kAdminCode) / "store";
}

// Gives each test its own store and points the library at it through the environment. Most calls
// of the C interface take no handle, so the open session belongs to the process and not to the
// fixture. The fixture therefore keeps the latest handle and closes the session in TearDown().
class ApiDevice : public ::testing::Test {
protected:
    // Builds the store first, because both the path and the environment are taken from it. Must
    // run before open(), which finds the store through that environment.
    void use_store(Profile profile) {
        disk_.emplace("corvsec_api_device_test", profile, kAccessCode, kAdminCode);
        store_ = disk_->store();
        disk_->point_library(environment_);
    }
    // Tests on the plain fixture rely on this profile: they expect, for instance, profile byte 1
    // in the context and signatures of 64 bytes.
    void SetUp() override { use_store(Profile::short_key); }
    void TearDown() override {
        // A handle of 0 means there is nothing to close: the open failed or the test closed the
        // device itself. A session left open here would live on into the next test of the process,
        // where calls made before any open are expected to answer device_not_open.
        if (handle_ != 0) {
            std::uint8_t status = 0;
            CL_DEV(&status, &handle_);
        }
    }

    // Overwrites handle_ each time, so after several opens TearDown() closes the latest session.
    // The status starts at 0xee so that a call which writes no status is not taken for success.
    int open() {
        std::uint8_t status = 0xee;
        OP_DEV(&status, 4, "DISK", &handle_, context_.data());
        return status;
    }
    // The length comes from strlen, so a code with a zero byte inside cannot be presented this
    // way. The count goes through a local variable, which lets callers leave out `tries`.
    int present(const char *text, std::int32_t *tries = nullptr) {
        std::uint8_t status = 0xee;
        // Not a count the device reports, so a call that leaves the output alone differs from one
        // that writes 0.
        std::int32_t result = -1;
        V_CODE(&status, static_cast<std::int32_t>(std::strlen(text)), text, &result);
        if (tries != nullptr) *tries = result;
        return status;
    }
    // Drops the presented code but leaves the device open: private-key calls made afterwards
    // answer code_not_presented, not device_not_open.
    int forget() {
        std::uint8_t status = 0xee;
        D_RET(&status);
        return status;
    }

    // Optional because the profile is known only in SetUp(); it is empty until use_store() has
    // run.
    std::optional<corvsec::support::DiskStore> disk_;
    corvsec::support::ScopedEnvironment environment_;
    // The store's own folder. Log files go into its parent, so they do not mix with the files of
    // the store.
    fs::path store_;
    // 0 stands for no open device. OP_DEV writes 0 when it refuses and CL_DEV writes 0 when it has
    // closed.
    std::int32_t handle_ = 0;
    // Sixteen bytes longer than the interface's context, so that an overrun lands in bytes a test
    // can check instead of in the next member.
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE + 16> context_{};
};

// ---- Opening ---------------------------------------------------------------------

struct NameCase {
    const char *label;
    const char *text;
    // Kept apart from the text because the name passed to OP_DEV is counted, not terminated.
    // "DISK" with 3 is a prefix, and with 5 it takes in the terminating zero; both must be
    // refused.
    std::int32_t length;
    Code expected;
};

// The refused names come first and the accepted ones last. The two accepted cases each open a
// session, the second replacing the first, and handle_ keeps the later one for TearDown().
TEST_F(ApiDevice, OnlyTheNameDiskOpensTheDevice) {
    const NameCase cases[] = {
        {"empty", "", 0, Code::unknown_device},
        {"lower case", "disk", 4, Code::unknown_device},
        {"prefix", "DISK", 3, Code::unknown_device},
        {"longer", "DISKS", 5, Code::unknown_device},
        {"with its terminator", "DISK", 5, Code::unknown_device},
        {"other device", "CARD", 4, Code::unknown_device},
        // Only name_length bytes are read: the rest of the text is not the name.
        {"first four of a longer text", "DISKETTE", 4, Code::ok},
        {"exact", "DISK", 4, Code::ok},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::uint8_t status = 0xee;
        // A value other than 0, so that the check after a refusal proves OP_DEV wrote the 0
        // itself.
        std::int32_t handle = 0x5a5a5a5a;
        OP_DEV(&status, c.length, c.text, &handle, context_.data());
        EXPECT_EQ(status, code(c.expected));
        if (c.expected == Code::ok) {
            EXPECT_GT(handle, 0);
            handle_ = handle;
        } else {
            EXPECT_EQ(handle, 0);
        }
    }
}

TEST_F(ApiDevice, OpenWritesTheHandleAndADocumentedContext) {
    // Filled before the open, so the zeros expected further down must have been written by OP_DEV,
    // and the bytes past the context must have been left alone.
    context_.fill(kCanary);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(std::memcmp(context_.data(), "CVSC", 4), 0);
    EXPECT_EQ(context_[4], 1);  // layout
    EXPECT_EQ(context_[5], 2);  // version 2.1
    EXPECT_EQ(context_[6], 1);
    EXPECT_EQ(context_[7], 1);  // short-key profile
    // The handle lies in bytes 8 to 11, highest byte first: 00 00 01 02 gives 258. The first byte
    // is widened to unsigned before its shift, because a value of 128 or more shifted by 24 does
    // not fit a signed int; the smaller shifts do fit.
    const std::uint32_t handle = (std::uint32_t{context_[8]} << 24) | (context_[9] << 16) | (context_[10] << 8) | context_[11];
    EXPECT_EQ(handle, static_cast<std::uint32_t>(handle_));
    EXPECT_EQ(context_[12], corvsec::store::kMaxTries);
    EXPECT_EQ(context_[13], 0);  // no code presented, not blocked
    for (std::size_t i = 14; i < CORVSEC_CONTEXT_SIZE; ++i) ASSERT_EQ(context_[i], 0) << i;
    for (std::size_t i = CORVSEC_CONTEXT_SIZE; i < context_.size(); ++i) ASSERT_EQ(context_[i], kCanary) << i;
}

TEST_F(ApiDevice, MissingStoreIsReported) {
    // A path beside the store that nothing has created. The change takes effect because OP_DEV
    // looks the store up at each open.
    environment_.set("CORVSEC_STORE", (store_.parent_path() / "nowhere").string());
    EXPECT_EQ(open(), code(Code::store_missing));
    EXPECT_EQ(handle_, 0);
}

// Opens twice with no close in between. The second open must succeed, replace the session and lock
// the private keys again.
TEST_F(ApiDevice, OpeningAgainStartsAFreshSessionUnderANewHandle) {
    ASSERT_EQ(open(), 0);
    const std::int32_t first = handle_;
    ASSERT_EQ(present(kAccessCode), 0);
    ASSERT_EQ(open(), 0);
    EXPECT_NE(handle_, first);
    // The code presented in the first session is forgotten.
    std::uint8_t status = 0xee;
    std::int32_t length = 0;
    std::array<std::uint8_t, 192> signature{};
    const std::uint8_t data[8] = {};
    // The answer code_not_presented, rather than device_not_open, shows that the second session is
    // open but has inherited nothing from the first.
    D_SIGN(&status, 0, 8, data, &length, signature.data());
    EXPECT_EQ(status, code(Code::code_not_presented));
    // The old handle no longer closes anything.
    std::int32_t stale = first;
    // Works on a copy, so handle_ stays valid for TearDown(). A refused close must leave the
    // caller's variable as it was, while a successful one sets it to 0.
    CL_DEV(&status, &stale);
    EXPECT_EQ(status, code(Code::device_not_open));
    EXPECT_EQ(stale, first);
}

// ---- What needs the open device ----------------------------------------------------

// Every call that needs the open device, with valid arguments otherwise.
std::vector<std::pair<const char *, std::function<int()>>> device_calls() {
    // The buffers are static because the returned functions run after this one has ended. Static
    // storage also lets the lambdas use them without a capture. All entries share them, so their
    // contents mean nothing between calls.
    static std::array<std::uint8_t, 1024> out{};
    static std::array<std::uint8_t, 256> in{};
    static std::int32_t cell = 0;
    static std::int32_t handle = 1;
    static std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    // Turns a call that writes its status through a pointer into a function returning that status.
    // Each run starts again from 0xee, so one entry's answer cannot pass for the next one's.
    auto call = [](auto &&body) {
        return [body]() {
            std::uint8_t status = 0xee;
            body(&status);
            return static_cast<int>(status);
        };
    };
    // The context for D_INTRO is built by hand in the layout OP_DEV writes, with handle 1 in its
    // last four bytes. CL_DEV gets its handle set to 1 before each run, because a close that went
    // through would set it to 0. Both calls are thus refused for the closed device and not for a
    // malformed argument.
    return {
        {"D_INTRO", call([](std::uint8_t *s) {
             std::memcpy(context.data(), "CVSC\x01\x02\x01\x01\x00\x00\x00\x01", 12);
             D_INTRO(s, out.data(), &cell, context.data());
         })},
        {"V_CODE", call([](std::uint8_t *s) { V_CODE(s, 4, "0000", &cell); })},
        {"D_RET", call([](std::uint8_t *s) { D_RET(s); })},
        {"CL_DEV", call([](std::uint8_t *s) { handle = 1; CL_DEV(s, &handle); })},
        {"L_ACCR", call([](std::uint8_t *s) { L_ACCR(s, 0, &cell, out.data()); })},
        {"D_ACCR", call([](std::uint8_t *s) { D_ACCR(s, 168, in.data()); })},
        {"D_SIGN", call([](std::uint8_t *s) { D_SIGN(s, 0, 32, in.data(), &cell, out.data()); })},
        {"D_AUTH", call([](std::uint8_t *s) { D_AUTH(s, 0, 8, in.data(), &cell, out.data()); })},
        {"A_K2", call([](std::uint8_t *s) { A_K2(s, 0, 64, in.data(), &cell, out.data()); })},
        {"A_K1", call([](std::uint8_t *s) { A_K1(s, 1, 64, in.data(), &cell, out.data()); })},
        {"A_K1M", call([](std::uint8_t *s) { A_K1M(s, 0, 128, in.data(), &cell, out.data()); })},
        {"L_CLESEQ", call([](std::uint8_t *s) { L_CLESEQ(s, out.data(), &cell, out.data() + 64); })},
    };
}

// Runs the same list twice, since a device that was closed must answer just like one that was
// never opened. The first pass depends on earlier tests having closed their sessions.
TEST_F(ApiDevice, DeviceOperationsBeforeOpenAndAfterCloseAnswerDeviceNotOpen) {
    for (auto &[name, run] : device_calls()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(), code(Code::device_not_open));
    }
    ASSERT_EQ(open(), 0);
    std::uint8_t status = 0xee;
    CL_DEV(&status, &handle_);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(handle_, 0);
    for (auto &[name, run] : device_calls()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(), code(Code::device_not_open));
    }
}

// A close with a handle that is not the open one must change nothing, neither the session nor the
// caller's variable. L_ACCR serves as the probe, as it needs the open device but no access code.
TEST_F(ApiDevice, CloseNeedsTheHandleOfTheOpenDevice) {
    ASSERT_EQ(open(), 0);
    std::uint8_t status = 0xee;
    std::int32_t wrong = handle_ + 1;
    CL_DEV(&status, &wrong);
    EXPECT_EQ(status, code(Code::device_not_open));
    EXPECT_EQ(wrong, handle_ + 1);
    std::array<std::uint8_t, 320> accreditation{};
    std::int32_t length = 0;
    L_ACCR(&status, 0, &length, accreditation.data());
    EXPECT_EQ(status, 0) << "a refused close closed the device";
    CL_DEV(&status, &handle_);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(handle_, 0);
    // handle_ is 0 by now, so this also checks that a second close of the same variable is
    // refused.
    CL_DEV(&status, &handle_);
    EXPECT_EQ(status, code(Code::device_not_open));
}

// ---- Introduction and the access code ----------------------------------------------

struct Intro {
    // Holds the status as an int for comparison with code(), and eight more bytes than the
    // information needs, to catch writes past its end.
    int status;
    std::int32_t value;
    std::array<std::uint8_t, CORVSEC_INTRO_INFO_SIZE + 8> info;
};

TEST_F(ApiDevice, IntroductionTellsVersionProfileAndTriesLeft) {
    ASSERT_EQ(open(), 0);
    // Returns each introduction as its own value, so that the results before and after a code can
    // stand side by side. It passes context_ itself, which D_INTRO also writes back to.
    auto intro = [this] {
        Intro result{};
        result.info.fill(kCanary);
        std::uint8_t status = 0xee;
        D_INTRO(&status, result.info.data(), &result.value, context_.data());
        result.status = status;
        return result;
    };
    Intro first = intro();
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.value, corvsec::store::kMaxTries);
    EXPECT_EQ(std::memcmp(first.info.data(), "CORVSEC", 7), 0);
    EXPECT_EQ(first.info[7], 2);
    EXPECT_EQ(first.info[8], 1);
    EXPECT_EQ(first.info[9], 1);  // short-key profile
    EXPECT_EQ(first.info[10], corvsec::store::kMaxTries);
    EXPECT_EQ(first.info[11], 0);
    for (std::size_t i = CORVSEC_INTRO_INFO_SIZE; i < first.info.size(); ++i) ASSERT_EQ(first.info[i], kCanary);

    // The wrong code goes first so that the count is seen to fall by one, and then to return to
    // its full value with the right code.
    ASSERT_EQ(present(kWrongCode), code(Code::wrong_code));
    Intro after_wrong = intro();
    EXPECT_EQ(after_wrong.value, corvsec::store::kMaxTries - 1);
    ASSERT_EQ(present(kAccessCode), 0);
    Intro after_right = intro();
    EXPECT_EQ(after_right.value, corvsec::store::kMaxTries);
    // Only the lowest bit is tested because the byte holds several flags; the bit of value 2 marks
    // a blocked store.
    EXPECT_EQ(after_right.info[11] & 1, 1) << "code presented";
    EXPECT_EQ(context_[13] & 1, 1) << "the context is refreshed too";

    // A context of an earlier session is refused.
    auto old_context = context_;
    // The new open writes its context into context_, and the swap then puts the earlier one back
    // there for the lambda to pass. That context names the replaced handle, so it is refused.
    // TearDown() goes by handle_, which the swap does not touch.
    ASSERT_EQ(open(), 0);
    std::swap(old_context, context_);
    EXPECT_EQ(intro().status, code(Code::device_not_open));
}

// The count runs 3, 2, 1, back to 3 with the right code, then 2, 1, 0. The numbers are written
// out, so a change of kMaxTries has to be made here as well.
TEST_F(ApiDevice, WrongCodesCountDownToBlocked) {
    ASSERT_EQ(open(), 0);
    std::int32_t tries = -1;
    EXPECT_EQ(present(kWrongCode, &tries), code(Code::wrong_code));
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(present(kWrongCode, &tries), code(Code::wrong_code));
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(present(kAccessCode, &tries), 0);
    EXPECT_EQ(tries, 3) << "a right code restores the tries";

    // Asks only that each code is refused, leaving open which status the last one gets as the
    // count reaches 0.
    for (int left = 2; left >= 0; --left) {
        EXPECT_NE(present(kWrongCode, &tries), 0);
        EXPECT_EQ(tries, left);
    }
    // From here on even the right code is refused, and presenting it does not restore the count.
    EXPECT_EQ(present(kAccessCode, &tries), code(Code::blocked));
    EXPECT_EQ(tries, 0);
    // Blocked is kept on disk: a new session is still blocked.
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(present(kAccessCode, &tries), code(Code::blocked));
    std::array<std::uint8_t, 20> info{};
    std::int32_t value = -1;
    std::uint8_t status = 0xee;
    D_INTRO(&status, info.data(), &value, context_.data());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(info[11] & 2, 2) << "blocked flag";
}

TEST_F(ApiDevice, EmptyCodeIsRefusedWithoutCountingATry) {
    ASSERT_EQ(open(), 0);
    std::int32_t tries = -1;
    EXPECT_EQ(present("", &tries), code(Code::bad_argument));
    // A call refused for its argument writes 0 here. That 0 does not mean the store is blocked:
    // the next call accepts the right code.
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(present(kAccessCode, &tries), 0);
    EXPECT_EQ(tries, corvsec::store::kMaxTries);
}

// ---- Private-key operations and the code -----------------------------------------

class ApiDeviceKeys : public ApiDevice {
protected:
    // Envelopes made under the public fields of the store's accreditations,
    // so that A_K* has something to open.
    Bytes field_of(int number) {
        // Needs the open device but no access code, so it also works while the private keys are
        // locked. The buffer is larger than either profile's accreditation.
        std::array<std::uint8_t, 320> accreditation{};
        std::int32_t length = 0;
        std::uint8_t status = 0xee;
        L_ACCR(&status, number, &length, accreditation.data());
        EXPECT_EQ(status, 0);
        // An accreditation of 168 bytes means the short-key profile with a field of 66 bytes;
        // another length means the long one with 132. The field starts after a head of 37 bytes,
        // so the short one covers bytes 37 to 102.
        const std::size_t field = length == 168 ? 66 : 132;
        return Bytes(accreditation.begin() + 37, accreditation.begin() + 37 + static_cast<std::ptrdiff_t>(field));
    }
    // The field is a little longer than the block of its key: 66 bytes go with a block of 64, and
    // 132 with 128. Envelopes and signatures have the length of the block.
    std::size_t block_length(const Bytes &field) const { return field.size() == 66 ? 64 : 128; }

    // Runs each private-key operation once and returns their codes by name.
    std::map<std::string, int> private_key_codes() {
        // The envelopes are made with calls that need only a public field and succeed while the
        // keys are locked. What each A_K* call answers then depends on the access code alone. Each
        // status is stored at once, because the next call writes to the same variable.
        std::map<std::string, int> codes;
        const Bytes field0 = field_of(0), field1 = field_of(1);
        const auto k = static_cast<std::int32_t>(block_length(field0));
        std::array<std::uint8_t, 640> envelope{}, out{};
        // Room for the largest material, two keys and an IV of 8 bytes each. The first two
        // envelope calls fill 16 bytes of it, D_K1M all 24.
        std::array<std::uint8_t, 24> key{};
        std::int32_t length = 0;
        std::uint8_t status = 0xee;
        const std::uint8_t data[32] = {1, 2, 3};

        D_SIGN(&status, 0, 32, data, &length, out.data());
        codes["D_SIGN"] = status;
        D_AUTH(&status, 0, 8, data, &length, out.data());
        codes["D_AUTH"] = status;
        D_K2_2(&status, static_cast<std::int32_t>(field0.size()), field0.data(), 1, 8, 8, key.data(), &length, envelope.data());
        EXPECT_EQ(status, 0);
        A_K2(&status, 0, k, envelope.data(), &length, out.data());
        codes["A_K2"] = status;
        D_K1(&status, static_cast<std::int32_t>(field1.size()), field1.data(), 1, 8, 8, key.data(), &length, envelope.data());
        EXPECT_EQ(status, 0);
        A_K1(&status, 1, k, envelope.data(), &length, out.data());
        codes["A_K1"] = status;
        D_K1M(&status, static_cast<std::int32_t>(field0.size()), field0.data(), 2, 8, 8, 8, key.data(), key.data() + 8,
              key.data() + 16, &length, envelope.data());
        EXPECT_EQ(status, 0);
        A_K1M(&status, 0, k, envelope.data(), &length, out.data());
        codes["A_K1M"] = status;
        return codes;
    }
};

// Takes the session through its states in turn: no code yet, a wrong code, the right code, and the
// code forgotten. All five private-key operations must change together at each step.
TEST_F(ApiDeviceKeys, PrivateKeyOperationsNeedTheCodeAndDRetForgetsIt) {
    ASSERT_EQ(open(), 0);
    for (auto &[name, status] : private_key_codes()) EXPECT_EQ(status, code(Code::code_not_presented)) << name;

    // Public parts need no code.
    std::array<std::uint8_t, 24> info{};
    std::array<std::uint8_t, 132> escrow{};
    std::int32_t length = 0;
    std::uint8_t status = 0xee;
    // Run while the keys are still locked, to show that the escrow key can be read without the
    // code.
    L_CLESEQ(&status, info.data(), &length, escrow.data());
    EXPECT_EQ(status, 0);

    ASSERT_NE(present(kWrongCode), 0);
    for (auto &[name, s] : private_key_codes()) EXPECT_EQ(s, code(Code::code_not_presented)) << name << " after a wrong code";

    ASSERT_EQ(present(kAccessCode), 0);
    for (auto &[name, s] : private_key_codes()) EXPECT_EQ(s, 0) << name << " after the code";

    ASSERT_EQ(forget(), 0);
    for (auto &[name, s] : private_key_codes()) EXPECT_EQ(s, code(Code::code_not_presented)) << name << " after D_RET";
}

// Four threads sign while a fifth keeps forgetting and presenting the code. A signature may fall
// on either side of a change, but it must be either complete or refused for the missing code.
TEST_F(ApiDeviceKeys, ConcurrentCallsShareOneSession) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kAccessCode), 0);
    std::atomic<bool> stop{false};
    // The threads count what goes wrong, and the test looks at the sum once all have been joined.
    // Failures are thus reported from the main thread only.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t) {
        signers.emplace_back([&] {
            std::array<std::uint8_t, 192> signature{};
            const std::uint8_t data[32] = {7};
            for (int i = 0; i < 40; ++i) {
                std::uint8_t status = 0xee;
                std::int32_t length = 0;
                D_SIGN(&status, 0, 32, data, &length, signature.data());
                // Both answers are right here, depending on whether the code was present when the
                // call ran. Another status would mean the call met a session in a half-changed
                // state.
                if (status != 0 && status != code(Code::code_not_presented)) ++unexpected;
                // A call that reports success must have produced the whole 64-byte block of the
                // short-key profile.
                if (status == 0 && length != 64) ++unexpected;
            }
        });
    }
    // Only this thread uses the fixture's helpers, and forget() and present() keep their results
    // in local variables, so the threads share no test data beyond the two atomics.
    std::thread toggler([&] {
        // Each round ends with the code presented again. The flag ends the loop early once the
        // signers are done.
        for (int i = 0; i < 10 && !stop; ++i) {
            if (forget() != 0) ++unexpected;
            if (present(kAccessCode) != 0) ++unexpected;
        }
    });
    for (auto &signer : signers) signer.join();
    stop = true;
    toggler.join();
    EXPECT_EQ(unexpected.load(), 0);
}

// ---- Key operations over a store, both profiles -------------------------------------

class ApiDeviceProfiles : public ApiDeviceKeys, public ::testing::WithParamInterface<Profile> {
protected:
    // Replaces the base version without calling it, since that would first build a short-key store
    // only to throw it away.
    void SetUp() override { use_store(GetParam()); }
    bool long_keys() const { return GetParam() == Profile::long_key; }
};

TEST_P(ApiDeviceProfiles, AccreditationsSignAndDecipherWithinTheirRooms) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kAccessCode), 0);
    const std::size_t field_size = long_keys() ? 132 : 66;
    const std::size_t k = long_keys() ? 128 : 64;
    // Each of these numbers has an accreditation and a private key that go together: a signature
    // made with the key opens under the field of the accreditation of the same number.
    for (const int number : {0, 1, 2, 9}) {
        SCOPED_TRACE(number);
        std::array<std::uint8_t, CORVSEC_MAX_ACCREDITATION_SIZE + 16> accreditation{};
        accreditation.fill(kCanary);
        std::int32_t length = 0;
        std::uint8_t status = 0xee;
        L_ACCR(&status, number, &length, accreditation.data());
        ASSERT_EQ(status, 0);
        ASSERT_GT(length, 37 + static_cast<std::int32_t>(field_size));
        ASSERT_LE(length, CORVSEC_MAX_ACCREDITATION_SIZE);
        // The console tells the profiles apart by this length.
        EXPECT_EQ(length == 168, !long_keys()) << length;
        for (std::size_t i = static_cast<std::size_t>(length); i < accreditation.size(); ++i) ASSERT_EQ(accreditation[i], kCanary);

        D_ACCR(&status, length, accreditation.data());
        EXPECT_EQ(status, 0);
        // Flips the lowest bit of the last byte. The same operation after the check restores the
        // byte, because the field inside this accreditation is still needed below.
        accreditation[static_cast<std::size_t>(length) - 1] ^= 1;
        D_ACCR(&status, length, accreditation.data());
        EXPECT_EQ(status, code(Code::invalid_accreditation));
        accreditation[static_cast<std::size_t>(length) - 1] ^= 1;

        // The size follows the key: 66 - 34 gives 32 bytes for short keys, and 132 - 34 gives 98
        // for long ones. Each is 30 or so bytes below the block, which lets the data's last byte
        // be looked for at the end of the opened block.
        Bytes data(field_size - 34, 0xea);
        std::array<std::uint8_t, CORVSEC_MAX_SIGNATURE_SIZE + 8> signature{};
        signature.fill(kCanary);
        std::int32_t signature_length = 0;
        D_SIGN(&status, number, static_cast<std::int32_t>(data.size()), data.data(), &signature_length, signature.data());
        ASSERT_EQ(status, 0);
        ASSERT_EQ(signature_length, static_cast<std::int32_t>(k));
        for (std::size_t i = k; i < signature.size(); ++i) ASSERT_EQ(signature[i], kCanary);

        std::array<std::uint8_t, CORVSEC_MAX_BLOCK_SIZE + 8> block{};
        block.fill(kCanary);
        std::int32_t block_length = 0;
        // Applies the public key from the accreditation to the signature and returns the whole
        // block. Its last byte must be the 0xea of the data, which ties signature, key and
        // accreditation together.
        D_CPDECIPH(&status, static_cast<std::int32_t>(field_size), accreditation.data() + 37, signature_length,
                   signature.data(), &block_length, block.data());
        ASSERT_EQ(status, 0);
        EXPECT_EQ(block_length, static_cast<std::int32_t>(k));
        EXPECT_EQ(block[k - 1], 0xea);
        for (std::size_t i = k; i < block.size(); ++i) ASSERT_EQ(block[i], kCanary);
    }
}

TEST_P(ApiDeviceProfiles, KeyTransportRoundTrips) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kAccessCode), 0);
    // Read once at the start; the envelopes below are made under these public fields and opened
    // with private keys chosen by number.
    const Bytes field0 = field_of(0), field1 = field_of(1), field9 = field_of(9);
    const std::size_t k = block_length(field0);
    const auto k32 = static_cast<std::int32_t>(k);
    std::array<std::uint8_t, CORVSEC_MAX_ENVELOPE_SIZE> envelope{};
    std::array<std::uint8_t, CORVSEC_MAX_ENVELOPE_SIZE + 8> out{};
    std::array<std::uint8_t, 24 + 8> key{};
    std::int32_t envelope_length = 0, length = 0;
    std::uint8_t status = 0xee;

    // D_K2_2 / A_K2: the whole block, the material at its end.
    key.fill(kCanary);
    D_K2_2(&status, static_cast<std::int32_t>(field0.size()), field0.data(), 1, 8, 8, key.data(), &envelope_length, envelope.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(envelope_length, k32);
    for (std::size_t i = 16; i < key.size(); ++i) ASSERT_EQ(key[i], kCanary);
    out.fill(kCanary);
    A_K2(&status, 0, k32, envelope.data(), &length, out.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(length, k32);
    // The material fills the last 16 bytes of the block, from byte 48 with short keys and from
    // byte 112 with long ones.
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, out.begin() + static_cast<std::ptrdiff_t>(k - 16)));
    for (std::size_t i = k; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary);
    // The wrong private key does not open it.
    A_K2(&status, 1, k32, envelope.data(), &length, out.data());
    EXPECT_EQ(status, code(Code::bad_format));
    // A refused call sets the length to 0, so a caller that looks only at the length finds no
    // result.
    EXPECT_EQ(length, 0);
    // An envelope length other than the key's block size is refused.
    A_K2(&status, 0, k32 - 1, envelope.data(), &length, out.data());
    EXPECT_EQ(status, code(Code::bad_format));

    // D_K1 / A_K1: exactly the 16 bytes.
    D_K1(&status, static_cast<std::int32_t>(field1.size()), field1.data(), 1, 8, 8, key.data(), &envelope_length, envelope.data());
    ASSERT_EQ(status, 0);
    // Filled again because A_K2 has written a whole block here; otherwise the check from byte 16
    // on would meet those bytes and fail.
    out.fill(kCanary);
    A_K1(&status, 1, k32, envelope.data(), &length, out.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(length, 16);
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, out.begin()));
    for (std::size_t i = 16; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary);
    // A_K1M refuses 16-byte material.
    A_K1M(&status, 1, k32, envelope.data(), &length, out.data());
    EXPECT_EQ(status, code(Code::bad_format));
    EXPECT_EQ(length, 0);

    // D_K1M under accreditation 9, opened with key 0: K11, K12 (distinct), IV.
    std::array<std::uint8_t, 8> k11{}, k12{}, iv{};
    // Makes 24 bytes of material in three separate buffers. A_K1M returns them joined in the order
    // of the arguments, at offsets 0, 8 and 16.
    D_K1M(&status, static_cast<std::int32_t>(field9.size()), field9.data(), 2, 8, 8, 8, k11.data(), k12.data(), iv.data(),
          &envelope_length, envelope.data());
    ASSERT_EQ(status, 0);
    EXPECT_NE(k11, k12);
    out.fill(kCanary);
    A_K1M(&status, 0, k32, envelope.data(), &length, out.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(length, 24);
    EXPECT_TRUE(std::equal(k11.begin(), k11.end(), out.begin()));
    EXPECT_TRUE(std::equal(k12.begin(), k12.end(), out.begin() + 8));
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), out.begin() + 16));
    for (std::size_t i = 24; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary);
    // A_K1 refuses 24-byte material.
    A_K1(&status, 0, k32, envelope.data(), &length, out.data());
    EXPECT_EQ(status, code(Code::bad_format));
}

// Follows one pattern for the authenticator, the signature and the deposit: make it, verify it,
// change one bit of what it covers, and see the verification fail. The verifying calls are given
// only public keys.
TEST_P(ApiDeviceProfiles, AuthenticationSignatureVerificationAndEscrow) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kAccessCode), 0);
    const Bytes field = field_of(0);
    const auto field_length = static_cast<std::int32_t>(field.size());
    std::uint8_t status = 0xee;

    std::array<std::uint8_t, 8> challenge{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, CORVSEC_MAX_AUTHENTICATOR_SIZE + 8> proof{};
    proof.fill(kCanary);
    std::int32_t proof_length = 0;
    D_AUTH(&status, 0, 8, challenge.data(), &proof_length, proof.data());
    ASSERT_EQ(status, 0);
    ASSERT_LE(proof_length, CORVSEC_MAX_AUTHENTICATOR_SIZE);
    for (std::size_t i = static_cast<std::size_t>(proof_length); i < proof.size(); ++i) ASSERT_EQ(proof[i], kCanary);
    DV_AUTH(&status, field_length, field.data(), 8, challenge.data(), proof_length, proof.data());
    EXPECT_EQ(status, 0);
    challenge[0] ^= 1;
    DV_AUTH(&status, field_length, field.data(), 8, challenge.data(), proof_length, proof.data());
    EXPECT_EQ(status, code(Code::verification_failed));

    Bytes data(63, 0x3c);
    std::int32_t signature_length = 0;
    // Reuses the buffer of the authenticator, which is no longer needed and has room for a
    // signature in both profiles.
    D_SIGN(&status, 0, 63, data.data(), &signature_length, proof.data());
    ASSERT_EQ(status, 0);
    std::array<std::uint8_t, CORVSEC_MAX_RECOVERED_SIZE + 8> recovered{};
    recovered.fill(kCanary);
    std::int32_t recovered_length = 0;
    // Verifies against the full data and also hands back the part recovered from the signature.
    // The length of that part is left open, except that it must not be 0.
    V_SIGN(&status, field_length, field.data(), 63, data.data(), signature_length, proof.data(), &recovered_length,
           recovered.data());
    ASSERT_EQ(status, 0);
    EXPECT_GT(recovered_length, 0);
    for (std::size_t i = static_cast<std::size_t>(recovered_length); i < recovered.size(); ++i) ASSERT_EQ(recovered[i], kCanary);
    data[10] ^= 1;
    V_SIGN(&status, field_length, field.data(), 63, data.data(), signature_length, proof.data(), &recovered_length,
           recovered.data());
    EXPECT_EQ(status, code(Code::verification_failed));
    EXPECT_EQ(recovered_length, 0);

    std::array<std::uint8_t, CORVSEC_ESCROW_INFO_SIZE + 8> info{};
    std::array<std::uint8_t, CORVSEC_ESCROW_KEY_SIZE + 8> escrow{};
    info.fill(kCanary);
    escrow.fill(kCanary);
    std::int32_t escrow_length = 0;
    L_CLESEQ(&status, info.data(), &escrow_length, escrow.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(escrow_length, CORVSEC_ESCROW_KEY_SIZE);
    for (std::size_t i = CORVSEC_ESCROW_INFO_SIZE; i < info.size(); ++i) ASSERT_EQ(info[i], kCanary);
    for (std::size_t i = CORVSEC_ESCROW_KEY_SIZE; i < escrow.size(); ++i) ASSERT_EQ(escrow[i], kCanary);

    // The record is 46 bytes long, 16 of 0x42 and 30 of text. The calls below pass 46 as a
    // literal, so a change to the text must be carried over to them.
    std::string record(16, '\x42');
    record += "NOM DU FICHIER+HORODATAGE+TYPE";
    std::array<std::uint8_t, CORVSEC_MAX_DEPOSIT_SIZE + 8> deposit{};
    deposit.fill(kCanary);
    std::int32_t deposit_length = 0;
    // Points into the string itself. The later change of record[0] happens in place, so D_EXDEPOT
    // sees the changed record through this same pointer.
    const auto *record_bytes = reinterpret_cast<const std::uint8_t *>(record.data());
    D_DEPOT(&status, escrow_length, escrow.data(), 46, record_bytes, &deposit_length, deposit.data());
    ASSERT_EQ(status, 0);
    ASSERT_LE(deposit_length, CORVSEC_MAX_DEPOSIT_SIZE);
    for (std::size_t i = static_cast<std::size_t>(deposit_length); i < deposit.size(); ++i) ASSERT_EQ(deposit[i], kCanary);
    D_EXDEPOT(&status, escrow_length, escrow.data(), 46, record_bytes, deposit_length, deposit.data());
    EXPECT_EQ(status, 0);
    record[0] ^= 1;
    D_EXDEPOT(&status, escrow_length, escrow.data(), 46, record_bytes, deposit_length, deposit.data());
    EXPECT_EQ(status, code(Code::verification_failed));
}

TEST_P(ApiDeviceProfiles, FieldChangedInPlaceIsNeverCheckedUnderTheKeyItHeldBefore) {
    // The verifiers keep the keys of the fields they read: the same buffer,
    // changed in one byte, must be read as the field it now is.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kAccessCode), 0);
    Bytes field = field_of(0);
    const auto field_length = static_cast<std::int32_t>(field.size());
    std::uint8_t status = 0xee;
    const std::array<std::uint8_t, 8> challenge{8, 7, 6, 5, 4, 3, 2, 1};
    std::array<std::uint8_t, CORVSEC_MAX_SIGNATURE_SIZE> authenticator{}, signature{};
    std::array<std::uint8_t, CORVSEC_MAX_RECOVERED_SIZE> recovered{};
    std::int32_t authenticator_length = 0, signature_length = 0, recovered_length = 0;
    const Bytes data(40, 0x5e);
    D_AUTH(&status, 0, 8, challenge.data(), &authenticator_length, authenticator.data());
    ASSERT_EQ(status, 0);
    D_SIGN(&status, 0, 40, data.data(), &signature_length, signature.data());
    ASSERT_EQ(status, 0);
    // Captures by reference, so each run reads the field as it stands at that moment, from the
    // same address and with the same signature and authenticator.
    auto verify_both = [&] {
        std::uint8_t auth_status = 0xee, sign_status = 0xee;
        DV_AUTH(&auth_status, field_length, field.data(), 8, challenge.data(), authenticator_length,
                authenticator.data());
        V_SIGN(&sign_status, field_length, field.data(), 40, data.data(), signature_length, signature.data(),
               &recovered_length, recovered.data());
        return std::pair<int, int>(auth_status, sign_status);
    };
    // Must come before the changes: it makes the verifiers read the good field first, without
    // which there would be no earlier key to confuse with the changed one.
    ASSERT_EQ(verify_both(), std::make_pair(0, 0));
    // With short fields the positions come to 0, 2, 33, 64 and 65; with long ones to 0, 4, 66, 130
    // and 131. They cover the header, the first byte after it, the middle and the end.
    const std::size_t header = field.size() == 66 ? 2 : 4;
    for (std::size_t position : {std::size_t{0}, header, field.size() / 2, field.size() - 2, field.size() - 1}) {
        field[position] ^= 0x04;
        const auto [auth, sign] = verify_both();
        // Accepts any refusal, because the byte that was changed decides whether the field is
        // rejected as such or the check under it fails.
        EXPECT_NE(auth, 0) << position;
        EXPECT_NE(sign, 0) << position;
        field[position] ^= 0x04;
        // With the byte restored both checks must pass again, so a refusal leaves nothing behind
        // that would count against the good field.
        EXPECT_EQ(verify_both(), std::make_pair(0, 0)) << position;
    }
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, ApiDeviceProfiles, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const ::testing::TestParamInfo<Profile> &info) {
                             // These names become part of the test names, where GoogleTest allows
                             // only letters, digits and underscores.
                             return std::string(info.param == Profile::short_key ? "short_keys" : "long_keys");
                         });

// ---- The operation log -----------------------------------------------------------------

TEST_F(ApiDevice, LogHasOneLineOfNumbersPerOperationAndNoSecret) {
    const fs::path log = store_.parent_path() / "operations.log";
    // Set before the open because the library takes up the name of the log at OP_DEV and not at
    // each call.
    environment_.set("CORVSEC_LOG", log.string());
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(present(kWrongCode), code(Code::wrong_code));
    ASSERT_EQ(present(kAccessCode), 0);
    std::array<std::uint8_t, 24> key{};
    // Carries the same "Zq7" as the codes, so the one search in the loop below covers the
    // plaintext too. Its 26 characters are the count expected in the D_CHIF line.
    const std::string secret_text = "Plaintext-Zq7-never-logged";
    std::array<std::uint8_t, 64> cipher{};
    std::int32_t length = 0;
    std::uint8_t status = 0xee;
    D_CHIF(&status, 1, 1, 8, 8, key.data(), static_cast<std::int32_t>(secret_text.size()), 0, 1, secret_text.data(),
           &length, 0, 1, cipher.data());
    ASSERT_EQ(status, 0);
    // A refused call must leave a line as well, with the argument that was refused.
    D_ALEA(&status, -1, cipher.data());
    ASSERT_EQ(status, code(Code::bad_argument));
    environment_.set("CORVSEC_LOG", std::nullopt);

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line each for OP_DEV, the two V_CODE calls, D_CHIF and D_ALEA. The file is read before
    // TearDown() closes the device, so CL_DEV does not count.
    ASSERT_EQ(lines.size(), 5u);
    // Values may only be numbers, or "memory" or "file" with sizes, so the operation's arguments
    // have no place for free text. Only a reason in brackets after the status may hold words, and
    // it must end with the source file and its line.
    const std::regex form(R"(^\S+ pid=\d+ [A-Z_0-9]+( [a-z_]+=(-?\d+|(memory|file)(:-?\d+)?(/-?\d+)?))* -> CORVSEC_[A-Z_]+( \([^;()]+; [a-z_]+/[a-z_0-9]+\.cpp:\d+\))?$)");
    for (const std::string &line : lines) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        EXPECT_EQ(line.find("Zq7"), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find(" OP_DEV name_length=4"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("-> CORVSEC_OK"), std::string::npos);
    EXPECT_NE(lines[1].find(" V_CODE tries_left="), std::string::npos) << lines[1];
    // The length of a presented code must not appear either, as it would tell something about the
    // code.
    EXPECT_EQ(lines[1].find("length"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("-> CORVSEC_WRONG_CODE (the access code does not open the private keys; store/"),
              std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find(" D_CHIF algorithm=1 mode=1 key_length=8 iv_length=8 in=memory:26 out=memory -> CORVSEC_OK"), std::string::npos)
        << lines[3];
    EXPECT_NE(lines[4].find(" D_ALEA count=-1 -> CORVSEC_BAD_ARGUMENT"), std::string::npos) << lines[4];
}

// A refused store's log line names the check that refused it, and where it
// lies, whether it fires at OP_DEV or, once the store changed, at V_CODE.
TEST_F(ApiDevice, LogLineOfARefusedStoreNamesTheCheck) {
    // `at_open` tells whether the store is spoiled before OP_DEV or only after it has succeeded.
    // Each expected text stops at the colon after the source file, so the line number there may
    // change freely.
    const struct {
        const char *name;
        bool at_open;
        void (*spoil)(const fs::path &store);
        const char *expected;
    } cases[] = {
        {"another store's counter", true,
         [](const fs::path &store) {
             // The counter comes from an intact store of the other profile. The file is well
             // formed in itself and can be refused only for belonging elsewhere.
             fs::copy_file(pristine_store(Profile::long_key) / "tries.dat", store / "tries.dat",
                           fs::copy_options::overwrite_existing);
         },
         "-> CORVSEC_STORE_CORRUPT (tries.dat is bound to another store; store/store_layout.cpp:"},
        {"a damaged public file", true,
         [](const fs::path &store) {
             // One bit of the last byte changes and the file keeps its length, so the damage is
             // found by the checksum and not by a missing byte.
             Bytes file = corvsec::support::read_bytes(store / "public.dat");
             file.back() ^= 1;
             corvsec::support::write_bytes(store / "public.dat", file);
         },
         "-> CORVSEC_STORE_CORRUPT (public.dat: its SHA-256 trailer does not match; store/store_layout.cpp:"},
        {"no private file", true, [](const fs::path &store) { fs::remove(store / "private.dat"); },
         "-> CORVSEC_STORE_MISSING (private.dat is missing; files/file_reader.cpp:"},
        {"another store's counter after the open", false,
         [](const fs::path &store) {
             // Done while a session is open, so the case passes only if V_CODE reads the counter
             // from disk again instead of trusting what OP_DEV saw.
             fs::copy_file(pristine_store(Profile::long_key) / "tries.dat", store / "tries.dat",
                           fs::copy_options::overwrite_existing);
         },
         "-> CORVSEC_STORE_CORRUPT (tries.dat is bound to another store; store/store_layout.cpp:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils the store, so the next one starts from a new copy. It goes to the same
        // path, which the environment already names.
        fs::remove_all(store_);
        fs::copy(pristine_store(Profile::short_key), store_, fs::copy_options::recursive);
        const fs::path log = store_.parent_path() / "refused.log";
        // Removed so that the last line read below belongs to this case and not to the one before.
        fs::remove(log);
        environment_.set("CORVSEC_LOG", log.string());
        if (c.at_open) {
            c.spoil(store_);
            EXPECT_NE(open(), 0);
        } else {
            ASSERT_EQ(open(), 0);
            c.spoil(store_);
            EXPECT_EQ(present(kAccessCode), code(Code::store_corrupt));
        }
        environment_.set("CORVSEC_LOG", std::nullopt);
        std::ifstream in(log);
        // Only the last line counts, since the refused operation is the last call made before the
        // file is read. With no log at all `last` stays empty and the check fails.
        std::string line, last;
        while (std::getline(in, line)) last = line;
        EXPECT_NE(last.find(c.expected), std::string::npos) << last;
    }
}

TEST_F(ApiDevice, LogIsNamedAnewAtEachOpen) {
    ASSERT_EQ(open(), 0);  // the fixture cleared CORVSEC_LOG: off
    std::uint8_t status = 0xee, random[4];
    const fs::path log = store_.parent_path() / "named-later.log";
    environment_.set("CORVSEC_LOG", log.string());
    D_ALEA(&status, 4, random);  // not read again between opens: still off
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(log));
    ASSERT_EQ(open(), 0);        // read again: on, from OP_DEV's own line
    D_ALEA(&status, 4, random);
    environment_.set("CORVSEC_LOG", std::nullopt);
    ASSERT_EQ(open(), 0);        // off again
    // Runs in the third session, opened after the name was cleared, and so must add nothing to the
    // file.
    D_ALEA(&status, 4, random);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly the two calls of the second session: its OP_DEV and the D_ALEA after it. A third
    // line would mean that logging started too early or went on after the last open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" OP_DEV "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" D_ALEA count=4 -> CORVSEC_OK"), std::string::npos) << lines[1];
}

}  // namespace
