// DES-CBC and two-key triple-DES-CBC with PKCS#7 padding: the FIPS 81
// example, byte-for-byte agreement with `openssl enc`, streaming (in place
// too), and the refused inputs.
#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "support/test_support.h"
#include "support/vectors.h"

namespace corvsec::crypto {
namespace {

using support::bytes_of;
using support::hex;
using support::unhex;

namespace vectors = support::vectors;

const Bytes kDesKey = unhex(vectors::kDesKey);
const Bytes kTripleKey = unhex(vectors::kTripleDesKey);
const Bytes kIv = unhex(vectors::kIv);

// Returns a reference to one of the namespace-scope keys, so nothing is copied. A value other than
// des gets the 16-byte key.
const Bytes &key_for(CipherAlgorithm algorithm) {
    return algorithm == CipherAlgorithm::des ? kDesKey : kTripleKey;
}

// One plaintext with its expected ciphertext as hex. The cipher field is a view and owns nothing,
// so the text behind it must last as long as the tests; string literals do.
struct KnownCase {
    const char *name;
    CipherAlgorithm algorithm;
    Bytes plain;
    std::string_view cipher;
};

// FIPS 81's ciphertext (support/vectors.h), its trailing block the PKCS#7
// padding block; the triple-DES values are what `openssl enc -des-ede-cbc`
// writes under the same key and IV.
class KnownCiphertexts : public ::testing::TestWithParam<KnownCase> {};

TEST_P(KnownCiphertexts, EncryptGivesReference) {
    const KnownCase &c = GetParam();
    SecretBytes cipher;
    ASSERT_EQ(cbc_encrypt(c.algorithm, key_for(c.algorithm), kIv, c.plain, cipher), Code::ok);
    EXPECT_EQ(hex(cipher), c.cipher);
}

// Runs the table backwards from the reference text, not from this layer's own output, so an error
// made alike in both directions cannot hide.
TEST_P(KnownCiphertexts, DecryptGivesPlaintext) {
    const KnownCase &c = GetParam();
    SecretBytes plain;
    ASSERT_EQ(cbc_decrypt(c.algorithm, key_for(c.algorithm), kIv, unhex(c.cipher), plain), Code::ok);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), c.plain);
}

// The Q cases walk over the block boundary: 0, 1 and 7 bytes give one block, 8 and 9 give two, 17
// gives three. The 8, 9 and 17 byte results all begin with ee74b48142a37263, because the first CBC
// block depends only on the key, the IV and the first 8 plaintext bytes.
INSTANTIATE_TEST_SUITE_P(
    Reference, KnownCiphertexts,
    ::testing::Values(
        KnownCase{"fips81_des", CipherAlgorithm::des, bytes_of(vectors::kDesCbcNow.message),
                  vectors::kDesCbcNow.value},
        KnownCase{"ede_now", CipherAlgorithm::triple_des, bytes_of(vectors::kNow),
                  "f85d4ab92066789e1d0430671f28ae7ab9627d35385d2e24dab276e2a6851754"},
        KnownCase{"ede_empty", CipherAlgorithm::triple_des, {}, "018642bd9dcfcad0"},
        KnownCase{"ede_1", CipherAlgorithm::triple_des, bytes_of("Q"), "5f2a61da08544e43"},
        KnownCase{"ede_7", CipherAlgorithm::triple_des, bytes_of("QQQQQQQ"), "c5729cb9c1e34c9e"},
        KnownCase{"ede_8", CipherAlgorithm::triple_des, bytes_of("QQQQQQQQ"),
                  "ee74b48142a372635571ee1c26dd5bf3"},
        KnownCase{"ede_9", CipherAlgorithm::triple_des, bytes_of("QQQQQQQQQ"),
                  "ee74b48142a37263ef764ef3d895bc6d"},
        KnownCase{"ede_17", CipherAlgorithm::triple_des, Bytes(17, 'Q'),
                  "ee74b48142a37263d7e00018656784806265efb026c60625"},
        KnownCase{"ede_fox", CipherAlgorithm::triple_des,
                  bytes_of("The quick brown fox jumps over the lazy dog"),
                  "c90ebacc272c238c7ae45e5e2e41d2607279f6da65693c7a97ce2e875eaccdae"
                  "ca3878b8136631c33a11ec1ef5225bbe"}),
    [](const auto &info) { return std::string(info.param.name); });

// Feeds `in` through a streaming cipher in pieces of the given sizes
// (cycled), then finishes.
Code run_streamed(CipherAlgorithm algorithm, bool encrypt, ByteView in,
                  const std::vector<std::size_t> &pieces, SecretBytes &out) {
    CbcCipher cipher;
    CORVSEC_TRY(cipher.start(algorithm, encrypt, key_for(algorithm), kIv));
    std::size_t done = 0;
    // A size of 0 in the list makes an empty update, which must be harmless. At least one size has
    // to be nonzero, or the loop would never end on non-empty input. Empty input skips the loop
    // and goes straight to finish.
    for (std::size_t i = 0; done < in.size(); ++i) {
        // The last piece is cut to what is left, so subspan stays inside the input.
        std::size_t n = std::min(pieces[i % pieces.size()], in.size() - done);
        CORVSEC_TRY(cipher.update(in.subspan(done, n), out));
        done += n;
    }
    return cipher.finish(out);
}

class CbcRoundTrip : public ::testing::TestWithParam<CipherAlgorithm> {
protected:
    static Bytes message(std::size_t size) { return support::stepped_bytes(size, 3, 29); }
};

TEST_P(CbcRoundTrip, EveryShortLengthAndALongOne) {
    std::vector<std::size_t> sizes;
    // 0 to 17 covers empty input, each fill level of a block, and the steps into a second and
    // third block.
    for (std::size_t n = 0; n <= 17; ++n) sizes.push_back(n);
    sizes.push_back(512);
    for (std::size_t size : sizes) {
        Bytes plain = message(size);
        SecretBytes cipher, back;
        ASSERT_EQ(cbc_encrypt(GetParam(), key_for(GetParam()), kIv, plain, cipher), Code::ok);
        // Padding adds 1 to 8 bytes, so a whole-block message still grows by a block: 7 gives 8, 8
        // gives 16, 17 gives 24 and 512 gives 520.
        EXPECT_EQ(cipher.size(), (size / 8 + 1) * 8) << size;
        ASSERT_EQ(cbc_decrypt(GetParam(), key_for(GetParam()), kIv, cipher, back), Code::ok);
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain) << size;
    }
}

TEST_P(CbcRoundTrip, StreamedInOddPiecesEqualsOneShot) {
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 512u}) {
        Bytes plain = message(size);
        SecretBytes whole, streamed, back;
        ASSERT_EQ(cbc_encrypt(GetParam(), key_for(GetParam()), kIv, plain, whole), Code::ok);
        // The sizes put piece ends at different offsets within a block, and the 0 sends an empty
        // update in mid-stream. The result must not depend on where the cuts fall.
        ASSERT_EQ(run_streamed(GetParam(), true, plain, {1, 3, 5, 11, 0, 7}, streamed), Code::ok);
        EXPECT_EQ(hex(streamed), hex(whole)) << size;
        ASSERT_EQ(run_streamed(GetParam(), false, whole, {3, 1, 9, 13}, back), Code::ok);
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain) << size;
    }
}

// A stream run in place: each piece is read where it lies and written where
// the output has got to, which lags by the bytes held back so far.
TEST_P(CbcRoundTrip, StreamedInPlaceEqualsOneShot) {
    for (bool encrypt : {true, false}) {
        // 61 is not a multiple of 8, so the plaintext ends inside a block; its ciphertext is 64
        // bytes.
        const Bytes plain = message(61);
        SecretBytes whole;
        ASSERT_EQ(cbc_encrypt(GetParam(), key_for(GetParam()), kIv, plain, whole), Code::ok);
        const Bytes in = encrypt ? plain : Bytes(whole.begin(), whole.end());
        Bytes buffer = in;
        // When enciphering, the output ends 3 bytes after the 61 bytes of input. The extra block
        // gives finish room to write the padded block.
        buffer.resize(in.size() + 8);
        CbcCipher cipher;
        ASSERT_EQ(cipher.start(GetParam(), encrypt, key_for(GetParam()), kIv), Code::ok);
        std::size_t read = 0, written = 0;
        // The sizes add up to 84, more than either input, so the last one is cut: from 40 to 17
        // when enciphering 61 bytes, and to 20 when deciphering 64.
        for (std::size_t piece : {5u, 11u, 16u, 3u, 9u, 40u}) {
            const std::size_t n = std::min(piece, in.size() - read);
            std::size_t produced = 0;
            // Input and output are views into the same buffer and may overlap, with the output
            // starting at or before the input. When enciphering, only whole blocks can come out:
            // after 5 bytes none, after 35 at most 32.
            ASSERT_EQ(cipher.update(ByteView(buffer.data() + read, n),
                                    MutableByteView(buffer.data() + written, buffer.size() - written), produced),
                      Code::ok);
            read += n;
            written += produced;
            // The rule that makes in-place use work: if the output got ahead of the input, it
            // would overwrite bytes not yet read.
            ASSERT_LE(written, read);
        }
        ASSERT_EQ(read, in.size());
        std::size_t last = 0;
        ASSERT_EQ(cipher.finish(MutableByteView(buffer.data() + written, buffer.size() - written), last), Code::ok);
        // The buffer still has spare room and old input behind the result, so it is cut to the
        // bytes reported by the updates and finish.
        buffer.resize(written + last);
        EXPECT_EQ(hex(buffer), encrypt ? hex(whole) : hex(plain)) << (encrypt ? "encipher" : "decipher");
    }
}

TEST_P(CbcRoundTrip, UpdateAppendsToWhatTheCallerHas) {
    // Two marker bytes stand in for earlier output. The 20-byte message adds 24 after them, which
    // shows that update and finish append and do not clear or overwrite.
    SecretBytes out = {0xAA, 0xBB};
    ASSERT_EQ(run_streamed(GetParam(), true, message(20), {6}, out), Code::ok);
    ASSERT_EQ(out.size(), 2u + 24u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xBB);
}

TEST_P(CbcRoundTrip, CiphertextNotWholeBlocksIsBadFormat) {
    SecretBytes cipher;
    ASSERT_EQ(cbc_encrypt(GetParam(), key_for(GetParam()), kIv, message(20), cipher), Code::ok);
    // The ciphertext of 20 bytes is 24 long, so each of these cuts is a true prefix of it. 0 is
    // refused as well: padding makes even an empty message one block long, so empty ciphertext
    // cannot be valid.
    for (std::size_t size : {0u, 1u, 7u, 9u, 15u, 23u}) {
        SecretBytes plain;
        Bytes cut(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(cbc_decrypt(GetParam(), key_for(GetParam()), kIv, cut, plain), Code::bad_format)
            << size;
        // Nothing may reach the output when the length is refused.
        EXPECT_TRUE(plain.empty());
    }
}

TEST_P(CbcRoundTrip, BadPaddingIsBadFormat) {
    // The first cipher block of an encryption decrypts, on its own, to the
    // first plaintext block: choose that block to end in broken padding.
    const std::vector<Bytes> broken = {
        unhex("4142434445464700"),  // pad byte 0
        unhex("4142434445464709"),  // pad byte above the block size
        unhex("4142434445460302"),  // pad bytes disagree
        unhex("4108080808080808"),  // 8 announced, 7 present
    };
    for (const Bytes &block : broken) {
        SecretBytes cipher, plain;
        ASSERT_EQ(cbc_encrypt(GetParam(), key_for(GetParam()), kIv, block, cipher), Code::ok);
        // Enciphering an 8-byte block gives 16 bytes, the second block being regular padding.
        // Dropping it makes the chosen plaintext block the last one, so its bytes are read as
        // padding.
        Bytes first(cipher.begin(), cipher.begin() + 8);
        EXPECT_EQ(cbc_decrypt(GetParam(), key_for(GetParam()), kIv, first, plain), Code::bad_format)
            << hex(block);
    }
}

TEST_P(CbcRoundTrip, WrongKeyOrIvSizeIsBadArgument) {
    CbcCipher cipher;
    Bytes key = key_for(GetParam());
    for (std::size_t size : {0u, 7u, 8u, 9u, 15u, 16u, 24u}) {
        // Skips the one right length. 8 therefore stays in the list for triple DES and 16 for DES,
        // so neither algorithm accepts the other's key size.
        if (size == key.size()) continue;
        Bytes wrong(size, 0x5A);
        EXPECT_EQ(cipher.start(GetParam(), true, wrong, kIv), Code::bad_argument) << size;
        // A refused start must not leave the object looking ready for update.
        EXPECT_FALSE(cipher.started());
    }
    for (std::size_t size : {0u, 7u, 9u, 16u}) {
        Bytes iv(size, 0x11);
        // The key is right here, so only the IV length can cause the refusal. The direction is
        // deciphering, where the key loop above used enciphering.
        EXPECT_EQ(cipher.start(GetParam(), false, key, iv), Code::bad_argument) << size;
    }
}

TEST_P(CbcRoundTrip, CallsAfterFinishAreRefused) {
    CbcCipher cipher;
    ASSERT_EQ(cipher.start(GetParam(), true, key_for(GetParam()), kIv), Code::ok);
    SecretBytes out;
    // Finishing without an update is valid and writes one block of padding, the 8 bytes expected
    // at the end. The two refused calls after it must add nothing.
    ASSERT_EQ(cipher.finish(out), Code::ok);
    EXPECT_EQ(cipher.update(message(3), out), Code::bad_argument);
    EXPECT_EQ(cipher.finish(out), Code::bad_argument);
    EXPECT_EQ(out.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, CbcRoundTrip,
                         ::testing::Values(CipherAlgorithm::des, CipherAlgorithm::triple_des),
                         [](const auto &info) {
                             // Gives each instance a readable name; without this function the test
                             // names would end in plain index numbers.
                             return info.param == CipherAlgorithm::des ? std::string("des")
                                                                       : std::string("triple_des");
                         });

TEST(CbcAlgorithms, TripleDesWithEqualHalvesIsSingleDes) {
    // DES-EDE with K1 = K2 collapses to DES under K1: ties the two paths.
    Bytes doubled = kDesKey;
    // The 8-byte key written twice makes the 16 bytes that triple DES expects. Encrypt, decrypt,
    // encrypt under one key cancels to a single encryption, so the outputs must match exactly.
    doubled.insert(doubled.end(), kDesKey.begin(), kDesKey.end());
    SecretBytes single, triple;
    Bytes plain = bytes_of(vectors::kNow);
    ASSERT_EQ(cbc_encrypt(CipherAlgorithm::des, kDesKey, kIv, plain, single), Code::ok);
    ASSERT_EQ(cbc_encrypt(CipherAlgorithm::triple_des, doubled, kIv, plain, triple), Code::ok);
    EXPECT_EQ(hex(single), hex(triple));
}

TEST(CbcAlgorithms, UnknownAlgorithmIsBadArgument) {
    CbcCipher cipher;
    EXPECT_EQ(cipher.start(static_cast<CipherAlgorithm>(3), true, kDesKey, kIv), Code::bad_argument);
    // A size of 0 is the answer for an unknown algorithm, so callers must not take it for a usable
    // key length.
    EXPECT_EQ(key_size(static_cast<CipherAlgorithm>(3)), 0u);
    EXPECT_EQ(key_size(CipherAlgorithm::des), 8u);
    EXPECT_EQ(key_size(CipherAlgorithm::triple_des), 16u);
}

TEST(CbcProviders, ProcessDefaultContextIsLeftAlone) {
    SecretBytes cipher;
    // Single DES comes from OpenSSL's legacy provider, so this call makes the layer use it first.
    // Without it, the check below would pass even if the layer loaded the provider globally.
    ASSERT_EQ(cbc_encrypt(CipherAlgorithm::des, kDesKey, kIv, bytes_of("x"), cipher), Code::ok);
    // The null argument means the process-wide default library context. The legacy provider must
    // not be available there, or the layer would change which algorithms the rest of the process
    // can use.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

}  // namespace
}  // namespace corvsec::crypto
