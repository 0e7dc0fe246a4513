// Many threads on one open device, through the C interface only: each
// private-key operation with its result checked by the public operation
// (D_SIGN by V_SIGN and D_CPDECIPH, D_AUTH by DV_AUTH, A_K1 against the key
// D_K1 made), the device's public parts (L_ACCR, D_ACCR, D_INTRO), and a
// tally of the codes the calls answered. For the programs
// that link the library (api_* and the token tests); header-only, since the
// other programs of the folder do not.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvsec.h"

namespace corvsec::support {

// The public-key fields of key pairs 0 and 1 of the open device, from its
// accreditations, and the context OP_DEV wrote for it.
struct DeviceFields {
    std::vector<std::uint8_t> field0, field1;
    std::size_t k = 0;  // modulus bytes
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};

    // Reads them; false when the device does not answer L_ACCR.
    bool read(const std::uint8_t *opened_context) {
        std::memcpy(context.data(), opened_context, context.size());
        for (int number : {0, 1}) {
            std::uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE], status = 0xee;
            std::int32_t length = 0;
            L_ACCR(&status, number, &length, accreditation);
            if (status != CORVSEC_OK) return false;
            // Byte 34 is the profile; the field starts at byte 37.
            const std::size_t size = accreditation[34] == 1 ? 66 : 132;
            (number == 0 ? field0 : field1).assign(accreditation + 37, accreditation + 37 + size);
        }
        k = field0.size() == 66 ? 64 : 128;
        return true;
    }
};

enum class RaceOperation { sign, authenticate, decipher, open_envelope, describe };
inline constexpr RaceOperation kRaceOperations[] = {RaceOperation::sign, RaceOperation::authenticate,
                                                    RaceOperation::decipher, RaceOperation::open_envelope,
                                                    RaceOperation::describe};
inline constexpr int kRaceOperationCount = 5;

// What the calls of a race answered: every code seen, and the results that a
// public check refused (a code 0 with a wrong result).
class RaceTally {
public:
    void saw(int code) {
        std::lock_guard<std::mutex> guard(mutex_);
        codes_.insert(code);
        ++calls_;
        if (code == CORVSEC_OK) ++successes_;
    }
    void wrong(const std::string &what) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (wrong_.size() < 10) wrong_.push_back(what);
        ++wrong_count_;
    }
    std::set<int> codes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return codes_;
    }
    std::vector<std::string> wrong_results() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return wrong_;
    }
    long wrong_count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return wrong_count_;
    }
    long successes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return successes_;
    }
    long calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::set<int> codes_;
    std::vector<std::string> wrong_;
    long wrong_count_ = 0, successes_ = 0, calls_ = 0;
};

// One call of `operation` with data that differs by `thread` and `round`;
// a success is checked with the public operation. Returns the code of the
// private-key call (D_K1 and the checks need no device and must succeed).
inline int race_call(RaceOperation operation, const DeviceFields &fields, int thread, int round,
                     RaceTally &tally) {
    std::uint8_t status = 0xee, out[CORVSEC_MAX_ENVELOPE_SIZE], check[CORVSEC_MAX_ENVELOPE_SIZE];
    std::int32_t length = -1, check_length = -1;
    const auto k = static_cast<std::int32_t>(fields.k);
    const auto field0_size = static_cast<std::int32_t>(fields.field0.size());
    // 8 to 8 + 63 bytes: under a 512-bit key both signature schemes.
    std::uint8_t data[72];
    const auto size = static_cast<std::int32_t>(8 + (thread * 7 + round) % 64);
    for (std::int32_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(thread * 31 + round * 17 + i);
    const std::string where = " (thread " + std::to_string(thread) + ", round " + std::to_string(round) + ")";
    auto verify_signature = [&] {
        V_SIGN(&status, field0_size, fields.field0.data(), size, data, length, out, &check_length, check);
        const bool recovery = size + 11 <= k;  // else PSS, which recovers nothing
        if (status != CORVSEC_OK) tally.wrong("V_SIGN refused a signature" + where);
        else if (recovery && (check_length != size || std::memcmp(check, data, size) != 0))
            tally.wrong("V_SIGN recovered other data" + where);
    };
    switch (operation) {
        case RaceOperation::sign: {
            D_SIGN(&status, 0, size, data, &length, out);
            const int code = status;
            tally.saw(code);
            if (code == CORVSEC_OK) verify_signature();
            else if (length != 0) tally.wrong("D_SIGN left a length on failure" + where);
            return code;
        }
        case RaceOperation::authenticate: {
            D_AUTH(&status, 0, size, data, &length, out);
            const int code = status;
            tally.saw(code);
            if (code == CORVSEC_OK) {
                DV_AUTH(&status, field0_size, fields.field0.data(), size, data, length, out);
                if (status != CORVSEC_OK) tally.wrong("DV_AUTH refused an authenticator" + where);
            }
            return code;
        }
        case RaceOperation::decipher: {
            // A short message signed with recovery, deciphered with the
            // public key: the type-1 block ending in the message.
            const std::int32_t small = 8 + round % 16;
            D_SIGN(&status, 0, small, data, &length, out);
            const int code = status;
            tally.saw(code);
            if (code == CORVSEC_OK) {
                D_CPDECIPH(&status, field0_size, fields.field0.data(), length, out, &check_length, check);
                if (status != CORVSEC_OK || check_length != k || check[0] != 0 || check[1] != 1 ||
                    check[k - small - 1] != 0 || std::memcmp(check + k - small, data, small) != 0)
                    tally.wrong("D_CPDECIPH of a signature is no type-1 block of the data" + where);
            }
            return code;
        }
        case RaceOperation::open_envelope: {
            std::uint8_t material[16], envelope[CORVSEC_MAX_ENVELOPE_SIZE];
            std::int32_t envelope_length = 0;
            D_K1(&status, static_cast<std::int32_t>(fields.field1.size()), fields.field1.data(), CORVSEC_CIPHER_DES,
                 8, 8, material, &envelope_length, envelope);
            if (status != CORVSEC_OK) {
                tally.wrong("D_K1 failed" + where);
                return CORVSEC_OK;
            }
            A_K1(&status, 1, envelope_length, envelope, &length, out);
            const int code = status;
            tally.saw(code);
            if (code == CORVSEC_OK && (length != 16 || std::memcmp(out, material, 16) != 0))
                tally.wrong("A_K1 opened other key material" + where);
            return code;
        }
        case RaceOperation::describe: {
            // Accreditation 1 holds field 1 and checks; D_INTRO on a copy of
            // the context of the device the fields came from.
            std::uint8_t accreditation[CORVSEC_MAX_ACCREDITATION_SIZE];
            L_ACCR(&status, 1, &length, accreditation);
            const int code = status;
            tally.saw(code);
            if (code != CORVSEC_OK) return code;
            if (static_cast<std::size_t>(length) < 37 + fields.field1.size() ||
                std::memcmp(accreditation + 37, fields.field1.data(), fields.field1.size()) != 0)
                tally.wrong("L_ACCR gave another accreditation" + where);
            D_ACCR(&status, length, accreditation);
            tally.saw(status);
            std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context = fields.context;
            std::uint8_t info[CORVSEC_INTRO_INFO_SIZE];
            std::int32_t tries = 0;
            D_INTRO(&status, info, &tries, context.data());
            tally.saw(status);
            return code;
        }
    }
    return -1;
}

// Runs body(thread) on `threads` threads released together, and joins them.
inline void run_together(int threads, const std::function<void(int thread)> &body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            body(t);
        });
    for (std::thread &worker : workers) worker.join();
}

// The codes seen are all among `allowed`, and no result was wrong.
inline void expect_codes_among(const RaceTally &tally, const std::set<int> &allowed) {
    for (int code : tally.codes()) EXPECT_TRUE(allowed.count(code)) << "code " << code;
    EXPECT_EQ(tally.wrong_count(), 0);
    for (const std::string &what : tally.wrong_results()) ADD_FAILURE() << what;
}

// `threads` workers run every operation in turn on `fields`' device while
// control() runs on this thread. Then `fields` is read again from the device
// open now, whose OP_DEV wrote `context`, and each operation once more must
// succeed.
inline void race_while(int threads, DeviceFields &fields, const std::uint8_t *context, RaceTally &tally,
                       const std::function<void()> &control) {
    std::atomic<bool> stop{false};
    std::thread workers([&] {
        run_together(threads, [&](int t) {
            for (int round = 0; !stop.load(); ++round)
                race_call(kRaceOperations[(t + round) % kRaceOperationCount], fields, t, round, tally);
        });
    });
    control();
    stop = true;
    workers.join();
    ASSERT_TRUE(fields.read(context));
    RaceTally after;
    for (RaceOperation operation : kRaceOperations) race_call(operation, fields, 0, 0, after);
    EXPECT_EQ(after.codes(), std::set<int>{CORVSEC_OK}) << "the device after the race";
    EXPECT_EQ(after.wrong_count(), 0);
}

// Status of one of the lifecycle calls.
inline int open_device(const char *name, std::int32_t &handle, std::uint8_t *context = nullptr) {
    std::uint8_t status = 0xee, scratch[CORVSEC_CONTEXT_SIZE];
    OP_DEV(&status, static_cast<std::int32_t>(std::strlen(name)), name, &handle,
           context != nullptr ? context : scratch);
    return status;
}
inline int present_code(const char *code) {
    std::uint8_t status = 0xee;
    std::int32_t tries = 0;
    V_CODE(&status, static_cast<std::int32_t>(std::strlen(code)), code, &tries);
    return status;
}
inline int forget_code() {
    std::uint8_t status = 0xee;
    D_RET(&status);
    return status;
}
inline int close_device(std::int32_t handle) {
    std::uint8_t status = 0xee;
    CL_DEV(&status, &handle);
    return status;
}

}  // namespace corvsec::support
