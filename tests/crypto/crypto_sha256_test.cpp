// SHA-256 against the examples of FIPS 180 (one-block, two-block, the
// 448- and 896-bit messages, a million 'a') and the empty message.
#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"
#include "support/test_support.h"
#include "support/vectors.h"

namespace corvsec::crypto {
namespace {

using support::hex;
using support::view;

// Runs SHA-256 over a table of messages and compares each digest, as lowercase hex, with its
// expected text. Each row becomes one parameterized test, so a new vector needs just a new row.
struct Sha256Case {
    // Becomes the test's suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::string message;
    const char *digest;
};

// The 448-bit message is 56 bytes: with the 0x80 byte and the 8-byte length it needs 65, one more
// than a block holds, which forces a second block.
const Sha256Case kSha256Cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"bits_448", std::string(support::vectors::kTwoBlocks),
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"bits_896",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256Vectors : public ::testing::TestWithParam<Sha256Case> {};

TEST_P(Sha256Vectors, DigestIsThePublishedOne) {
    const Sha256Case &c = GetParam();
    EXPECT_EQ(hex(sha256(view(c.message))), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, ::testing::ValuesIn(kSha256Cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvsec::crypto
