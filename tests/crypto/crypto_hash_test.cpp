// SHA-1 (FIPS 180 examples) and MDC-2 (published DES-MDC vectors) through the
// caller's state area, whole and in uneven pieces, and the area's checks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "crypto/hash_state.h"
#include "support/test_support.h"
#include "support/vectors.h"

namespace corvsec::crypto {
namespace {

using support::hex;
using support::view;

// The message is an owned copy, while digest is a view, so the expected text must outlive the test
// cases.
struct HashCase {
    const char *name;
    HashAlgorithm algorithm;
    std::string message;
    std::vector<std::size_t> pieces;  // sizes fed one update each; the rest last
    std::string_view digest;

    // With no pieces given, the whole message goes through the final update in hash_in_pieces.
    HashCase(const char *name, HashAlgorithm algorithm, const support::vectors::Vector &vector,
             std::vector<std::size_t> pieces = {})
        : name(name), algorithm(algorithm), message(vector.message), pieces(std::move(pieces)),
          digest(vector.value) {}
};

// Runs start / update per piece / finish in a state area larger than needed,
// so that a write past state_size() shows in the guard bytes.
std::string hash_in_pieces(HashAlgorithm algorithm, ByteView message,
                           const std::vector<std::size_t> &pieces) {
    // The 16 bytes after the state hold 0xA5 and act as the guard. The view below ends before
    // them, so a correct call never touches them.
    std::vector<std::uint8_t> area(state_size(algorithm) + 16, 0xA5);
    MutableByteView state(area.data(), state_size(algorithm));
    // EXPECT is used because this function returns a string; the ASSERT macros need a function
    // returning void.
    EXPECT_EQ(hash_start(algorithm, state), Code::ok);
    std::size_t done = 0;
    for (std::size_t piece : pieces) {
        // Once the message is used up n becomes 0, so pieces that add up to more than the message
        // turn into empty updates and do not run past its end.
        std::size_t n = std::min(piece, message.size() - done);
        EXPECT_EQ(hash_update(algorithm, state, message.subspan(done, n)), Code::ok);
        done += n;
    }
    // Feeds what the listed pieces left over, which may be nothing.
    EXPECT_EQ(hash_update(algorithm, state, message.subspan(done)), Code::ok);
    EXPECT_EQ(hash_finish(algorithm, state), Code::ok);
    for (std::size_t i = state.size(); i < area.size(); ++i) EXPECT_EQ(area[i], 0xA5) << i;
    // After finish the digest lies at the start of the state area, over what was there before.
    return hex(ByteView(area.data(), digest_size(algorithm)));
}

class HashVectors : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashVectors, DigestInStateArea) {
    const HashCase &c = GetParam();
    EXPECT_EQ(hash_in_pieces(c.algorithm, view(c.message), c.pieces), c.digest);
}

TEST_P(HashVectors, OneShotAgrees) {
    const HashCase &c = GetParam();
    // Ignores the case's pieces: the one-shot functions must reach the same digest as the start,
    // update and finish sequence.
    Bytes digest = c.algorithm == HashAlgorithm::sha1 ? sha1(view(c.message)) : mdc2(view(c.message));
    EXPECT_EQ(hex(digest), c.digest);
}

namespace vectors = support::vectors;

// A million bytes are exactly 15625 SHA-1 blocks of 64, so the padding forms a block of its own.
const std::string kMillionA(1000000, 'a');

// The pieces aim at block edges. For the million letters, 1 and 63 fill one 64-byte block exactly,
// 64 passes a whole one and 65 leaves one byte over. The 56-byte message has no room for SHA-1's
// padding in its only block and needs a second. For the 43-byte fox text, the pieces 7, 9, 1, 16
// and 4 make 37, and the last update takes the other 6.
INSTANTIATE_TEST_SUITE_P(
    Published, HashVectors,
    ::testing::Values(
        HashCase{"sha1_abc", HashAlgorithm::sha1, vectors::kSha1Abc},
        HashCase{"sha1_empty", HashAlgorithm::sha1, vectors::kSha1Empty},
        HashCase{"sha1_56_whole", HashAlgorithm::sha1, vectors::kSha1TwoBlocks},
        HashCase{"sha1_56_pieces", HashAlgorithm::sha1, vectors::kSha1TwoBlocks, {17, 22, 17}},
        HashCase{"sha1_million_a", HashAlgorithm::sha1, {kMillionA, vectors::kSha1MillionA},
                 {1, 63, 64, 65, 1000, 7, 0, 129}},
        HashCase{"mdc2_empty", HashAlgorithm::des_mdc, vectors::kMdc2Empty},
        HashCase{"mdc2_now_whole", HashAlgorithm::des_mdc, vectors::kMdc2Now},
        HashCase{"mdc2_now_pieces", HashAlgorithm::des_mdc, vectors::kMdc2Now, {1, 2, 3, 5, 8, 0, 3}},
        HashCase{"mdc2_fox_whole", HashAlgorithm::des_mdc, vectors::kMdc2Fox},
        HashCase{"mdc2_fox_pieces", HashAlgorithm::des_mdc, vectors::kMdc2Fox, {7, 9, 1, 16, 4}},
        HashCase{"mdc2_fox_bytewise", HashAlgorithm::des_mdc, vectors::kMdc2Fox, std::vector<std::size_t>(43, 1)}),
    [](const ::testing::TestParamInfo<HashCase> &info) { return std::string(info.param.name); });

TEST(HashPieces, EverySplitOfAMessageGivesOneDigest) {
    // Two-piece splits at every position cross each block boundary case.
    for (HashAlgorithm algorithm : {HashAlgorithm::sha1, HashAlgorithm::des_mdc}) {
        // 150 bytes are two SHA-1 blocks and 22 bytes, or 18 MDC-2 blocks and 6 bytes, so both
        // algorithms end on a partial block.
        std::string message(150, '\0');
        // The step 7 is odd, so the 150 values are all different modulo 256, and a lost, repeated
        // or misplaced byte changes the input.
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 1);
        std::string whole = hash_in_pieces(algorithm, view(message), {});
        for (std::size_t split = 0; split <= message.size(); ++split)
            EXPECT_EQ(hash_in_pieces(algorithm, view(message), {split}), whole) << split;
    }
}

TEST(HashPieces, Mdc2ZeroFillsTheLastBlock) {
    // The final partial block is zero-filled, so a message and its zero
    // extension to the block boundary share one digest.
    std::string padded = std::string(vectors::kFox) + std::string(5, '\0');
    // The text has 43 bytes and the 5 zeros take it to 48, six full blocks of 8. Eight more zeros
    // add a block, so the next check expects another digest.
    EXPECT_EQ(hex(mdc2(view(vectors::kFox))), hex(mdc2(view(padded))));
    EXPECT_NE(hex(mdc2(view(vectors::kFox))), hex(mdc2(view(padded + std::string(8, '\0')))));
}

class HashStateChecks : public ::testing::TestWithParam<HashAlgorithm> {
protected:
    HashAlgorithm algorithm() const { return GetParam(); }
    HashAlgorithm other() const {
        return algorithm() == HashAlgorithm::sha1 ? HashAlgorithm::des_mdc : HashAlgorithm::sha1;
    }
    // Starts the area afresh on each call, whatever was in it, and returns a view of all 256
    // bytes, more than either algorithm needs.
    MutableByteView started() {
        EXPECT_EQ(hash_start(algorithm(), state_), Code::ok);
        EXPECT_EQ(hash_update(algorithm(), state_, view("some data")), Code::ok);
        return state_;
    }
    std::array<std::uint8_t, 256> state_{};
};

TEST_P(HashStateChecks, NeverStartedAreaIsRefused) {
    std::array<std::uint8_t, 256> zeros{};
    // An area that is all zero, as fresh memory often is, must not pass for a started state.
    EXPECT_EQ(hash_update(algorithm(), zeros, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), zeros), Code::bad_argument);
}

TEST_P(HashStateChecks, GarbageAreaIsRefused) {
    std::array<std::uint8_t, 256> garbage{};
    // A fixed pattern is used instead of random bytes, so that a failure repeats.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(hash_update(algorithm(), garbage, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), garbage), Code::bad_argument);
}

TEST_P(HashStateChecks, AreaOfOtherAlgorithmIsRefused) {
    ASSERT_EQ(hash_start(other(), state_), Code::ok);
    EXPECT_EQ(hash_update(algorithm(), state_, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), state_), Code::bad_argument);
    // The refused calls left the other algorithm's state usable.
    EXPECT_EQ(hash_update(other(), state_, view("x")), Code::ok);
}

TEST_P(HashStateChecks, UpdateOrFinishAfterFinishIsRefused) {
    MutableByteView state = started();
    ASSERT_EQ(hash_finish(algorithm(), state), Code::ok);
    // Copies the digest out of the area first, so the comparison below can show that the two
    // refused calls did not alter it.
    std::vector<std::uint8_t> digest(state.begin(), state.begin() + digest_size(algorithm()));
    EXPECT_EQ(hash_update(algorithm(), state, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), state), Code::bad_argument);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), state.begin()));
    // Starting again makes the area usable.
    EXPECT_EQ(hash_start(algorithm(), state), Code::ok);
    EXPECT_EQ(hash_update(algorithm(), state, view("x")), Code::ok);
}

TEST_P(HashStateChecks, AlteredByteAnywhereIsRefused) {
    for (std::size_t position = 0; position < state_size(algorithm()); ++position) {
        // Each position starts from a valid state; otherwise the change from the round before
        // would cause the refusal by itself.
        MutableByteView state = started();
        // Flips one bit in every byte up to state_size, so the check has to cover the whole area,
        // including bytes the hash itself may not use.
        state[position] ^= 0x40;
        EXPECT_EQ(hash_update(algorithm(), state, view("x")), Code::bad_argument) << position;
    }
}

TEST_P(HashStateChecks, WordsThatTradePlacesAreRefused) {
    // MDC-2: the chaining values A and B. SHA-1: its first four state words,
    // whose starting values are each other's complement.
    MutableByteView state = started();
    std::array<std::uint8_t, 8> word;
    // Swaps bytes 48 to 55 with bytes 56 to 63. A check that merely added or XORed words would not
    // notice, since the same words are still there, so it must depend on their position.
    std::memcpy(word.data(), state.data() + 48, 8);
    std::memmove(state.data() + 48, state.data() + 56, 8);
    std::memcpy(state.data() + 56, word.data(), 8);
    EXPECT_EQ(hash_update(algorithm(), state, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), state), Code::bad_argument);
}

TEST_P(HashStateChecks, AreaTooSmallIsRefused) {
    // One byte short of the needed size, over the same memory as the full area.
    MutableByteView small(state_.data(), state_size(algorithm()) - 1);
    EXPECT_EQ(hash_start(algorithm(), small), Code::bad_argument);
    // Puts a valid state in the memory, so that the short length is the only reason left for
    // update and finish to refuse.
    started();
    EXPECT_EQ(hash_update(algorithm(), small, view("x")), Code::bad_argument);
    EXPECT_EQ(hash_finish(algorithm(), small), Code::bad_argument);
}

TEST_P(HashStateChecks, UnknownAlgorithmIsRefused) {
    auto unknown = static_cast<HashAlgorithm>(7);
    EXPECT_EQ(hash_start(unknown, state_), Code::bad_argument);
    // The area now holds a valid state, so the refusal of the update comes from the algorithm
    // value alone.
    started();
    EXPECT_EQ(hash_update(unknown, state_, view("x")), Code::bad_argument);
    // Size 0 marks an unknown algorithm; a caller that allocates by this value must check for it.
    EXPECT_EQ(state_size(unknown), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, HashStateChecks,
                         ::testing::Values(HashAlgorithm::sha1, HashAlgorithm::des_mdc),
                         [](const auto &info) {
                             return info.param == HashAlgorithm::sha1 ? std::string("sha1")
                                                                      : std::string("mdc2");
                         });

// SHA-1 states changed and then given a matching check word, as someone who
// knows the layout could: the context's own fields must still agree with the
// header, or a call would index outside OpenSSL's block buffer. Refused calls
// leave the area as it was.
struct Forgery {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(detail::StateHeader &header, SHA_CTX &ctx);
};

// The message hashed in the test is 66 bytes, one block and 2 bytes. Moving the count by 1 breaks
// its match with those 2 buffered bytes. Moving it by 64 keeps the remainder at 2, so only the
// context's bit count gives it away. Nh is the high half of that bit count and must be zero for so
// short a message.
const Forgery kSha1Forgeries[] = {
    {"count_ahead_of_context", [](detail::StateHeader &h, SHA_CTX &) { h.count += 1; }},
    {"count_behind_context", [](detail::StateHeader &h, SHA_CTX &) { h.count -= 1; }},
    {"count_a_block_further", [](detail::StateHeader &h, SHA_CTX &) { h.count += 64; }},
    {"block_index_past_the_buffer", [](detail::StateHeader &h, SHA_CTX &c) {
         // num is the fill level of the 64-byte block buffer. Both fields get 200, so comparing
         // them with each other would show nothing, and the value has to be checked against the
         // context's own limits.
         c.num = 200;
         h.count = 200;
     }},
    {"bit_count_high_word", [](detail::StateHeader &, SHA_CTX &c) { c.Nh = 1; }},
    {"finished_phase", [](detail::StateHeader &h, SHA_CTX &) { h.phase = detail::kPhaseFinished; }},
    {"magic_of_mdc2", [](detail::StateHeader &h, SHA_CTX &) { h.magic = detail::kMagicMdc; }},
};

TEST(HashStateForgeries, Sha1StateWithMatchingCheckWordButInconsistentFieldsIsRefused) {
    for (const Forgery &forgery : kSha1Forgeries) {
        SCOPED_TRACE(forgery.name);
        std::array<std::uint8_t, kSha1StateSize> state{};
        ASSERT_EQ(hash_start(HashAlgorithm::sha1, state), Code::ok);
        ASSERT_EQ(hash_update(HashAlgorithm::sha1, state, view("seventy bytes of data, enough to fill one block and start a second")),
                  Code::ok);
        using Layout = detail::AreaLayout<kSha1StateSize, sizeof(SHA_CTX), detail::kMagicSha1>;
        // Opening the area checks it and gives access to the count and the stored context, which
        // the forged state is built from.
        detail::RunningArea<Layout> area;
        ASSERT_EQ(area.open(state), Code::ok);
        // Rebuilds the header with the values of a valid running state, so the forgery's change is
        // the only difference.
        detail::StateHeader header{detail::kMagicSha1, detail::kPhaseRunning, area.count()};
        SHA_CTX ctx;
        // The context is copied out and back with memcpy because a byte array need not be aligned
        // for SHA_CTX.
        std::memcpy(&ctx, area.body(), sizeof ctx);
        forgery.apply(header, ctx);
        // The changed context goes back before the header is written, because the check word must
        // match the new contents. In the other order the stale check word would cause the refusal,
        // and the field checks would not be tested.
        std::memcpy(area.body(), &ctx, sizeof ctx);
        detail::write_header<Layout>(state, header);
        // Taken after the forgery, so the last comparison shows that neither refused call wrote to
        // the area.
        const auto forged = state;
        EXPECT_EQ(hash_update(HashAlgorithm::sha1, state, view("x")), Code::bad_argument);
        EXPECT_EQ(hash_finish(HashAlgorithm::sha1, state), Code::bad_argument);
        EXPECT_EQ(state, forged);
    }
}

TEST(HashSizes, MatchTheInterface) {
    // Callers supply the memory, so these sizes are part of the interface: a larger state would no
    // longer fit areas sized for the old one.
    EXPECT_EQ(state_size(HashAlgorithm::sha1), 176u);
    EXPECT_EQ(state_size(HashAlgorithm::des_mdc), 96u);
    EXPECT_EQ(digest_size(HashAlgorithm::sha1), 20u);
    EXPECT_EQ(digest_size(HashAlgorithm::des_mdc), 16u);
}

}  // namespace
}  // namespace corvsec::crypto
