// The layer is used from several threads at once: the first use builds the
// library context (exactly once), and keys are shared read-only between
// threads. This program starts threads before anything else touches OpenSSL
// through the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/des.h"
#include "crypto/hash.h"
#include "crypto/sha256.h"
#include "crypto/rsa.h"

namespace corvsec::crypto {
namespace {

// The lambda runs during static initialisation, before main starts a thread, so the threads only
// read this object. Copying through the iterators takes the 43 characters without the terminating
// NUL, which would change both digests.
const Bytes kFox = [] {
    std::string s = "The quick brown fox jumps over the lazy dog";
    return Bytes(s.begin(), s.end());
}();

const Sha256Digest kFoxSha256 = {0xd7, 0xa8, 0xfb, 0xb3, 0x07, 0xd7, 0x80, 0x94, 0x69, 0xca, 0x9a,
                                 0xbc, 0xb0, 0x08, 0x2e, 0x4f, 0x8d, 0x56, 0x51, 0xe4, 0x6d, 0x3c,
                                 0xdb, 0x76, 0x2d, 0x02, 0xd0, 0xbf, 0x37, 0xc9, 0xe5, 0x92};

TEST(Concurrency, FirstUseFromManyThreadsBuildsOneContext) {
    constexpr int kThreads = 8;
    // A start gate: each thread counts itself in and spins until all 8 have arrived, so the first
    // sha256 calls come as close together as the scheduler allows. Without it an early thread
    // could finish the setup before the next one exists.
    std::atomic<int> ready{0};
    // Both vectors get their full size before a thread starts. Thread t writes only element t, so
    // no lock is needed, and join makes the results visible to the checks.
    std::vector<Sha256Digest> seen(kThreads);
    std::vector<std::string> digests(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t; the locals
        // captured by reference outlive the threads because they are joined below.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            // The threads race to build the library context: a thread that
            // got one not (wholly) built sees an all-zero digest.
            seen[t] = sha256(kFox);
            Bytes digest = mdc2(kFox);
            digests[t].assign(digest.begin(), digest.end());
        });
    }
    for (auto &thread : threads) thread.join();
    const Bytes expected = {0x00, 0x0e, 0xd5, 0x4e, 0x09, 0x3d, 0x61, 0x67,
                            0x9a, 0xef, 0xbe, 0xae, 0x05, 0xbf, 0xe3, 0x3a};
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], kFoxSha256) << t;
        EXPECT_EQ(digests[t], std::string(expected.begin(), expected.end()));
    }
}

TEST(Concurrency, SharedKeySignsAndOpensInParallel) {
    std::unique_ptr<RsaKey> key;
    // The key is made before the threads start and is only dereferenced by them afterwards, so the
    // pointer itself needs no lock.
    ASSERT_EQ(RsaKey::generate(1024, key), Code::ok);
    constexpr int kThreads = 6;
    // Threads count failures here instead of asserting: a fatal assertion would only return from
    // its own lambda. Each round can add up to three, one for each group of calls.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Lengths run from 10 (t 0, round 0) to 179 (t 5, round 19), so they fall on both
                // sides of the 128 bytes of a 1024-bit modulus.
                Bytes data(static_cast<std::size_t>(10 + t * 30 + round), static_cast<std::uint8_t>(t));
                Bytes signature, recovered, envelope;
                SecretBytes block, material, cipher, plain;
                // The || chain stops at the first failure, so verify never sees a signature that
                // sign did not produce.
                if (sign(*key, data, signature) != Code::ok ||
                    verify(*key, data, signature, recovered) != Code::ok)
                    ++failures;
                Bytes secret(16, static_cast<std::uint8_t>(round));
                if (envelope_seal(*key, secret, envelope) != Code::ok ||
                    envelope_open(*key, envelope, block, material) != Code::ok ||
                    Bytes(material.begin(), material.end()) != secret)
                    ++failures;
                Bytes iv(8, 1);
                if (cbc_encrypt(CipherAlgorithm::des, Bytes(8, 3), iv, data, cipher) != Code::ok ||
                    cbc_decrypt(CipherAlgorithm::des, Bytes(8, 3), iv, cipher, plain) != Code::ok ||
                    Bytes(plain.begin(), plain.end()) != data)
                    ++failures;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvsec::crypto
