// D_CHIF, D_DECHIF and D_SCEL between memory and files, and the hashes over
// files, through the shared library; DES and triple DES checked against the
// openssl command in both directions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/code.h"
#include "corvsec.h"
#include "support/test_support.h"
#include "support/vectors.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using corvsec::ByteView;
using corvsec::Code;
using corvsec::support::hex;
using corvsec::support::unhex;
namespace vectors = corvsec::support::vectors;

// gtest compares plain integers here: Code does not convert by itself, while the library hands
// back its status as a byte that Outcome widens to int.
int code(Code c) { return static_cast<int>(c); }

// Output buffers are filled with this value before a call. A byte that still holds it afterwards
// counts as not written, so the buffers are made larger than the expected result.
constexpr std::uint8_t kCanary = 0xa7;

// mt19937 yields the same sequence for a given seed everywhere, so a failing case repeats exactly.
// Each byte is the low eight bits of one draw, and different seeds keep the contents of different
// tests apart.
Bytes pattern(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Ciphertext length for a plaintext of this size. The padding is 1 to 8 bytes and never absent: 22
// gives 24, 64 gives 72, and 0 gives 8.
std::size_t padded(std::size_t size) { return (size / 8 + 1) * 8; }

// Key bytes followed by the IV.
struct CipherKey {
    // The first two fields go to the library unchanged. key_length counts the key alone, so it is
    // also the offset of the IV within bytes.
    std::int32_t algorithm;
    std::int32_t key_length;
    Bytes bytes;  // key_length + 8
    const char *openssl_name;
};

CipherKey des_key() { return {CORVSEC_CIPHER_DES, 8, unhex(vectors::kDesKeyAndIv), "des-cbc"}; }

// Two-key triple DES: 16 key bytes, then the 8 of the IV. The openssl name has to denote the same
// two-key variant, or the cross-checks compare different ciphers.
CipherKey triple_des_key() {
    return {CORVSEC_CIPHER_TRIPLE_DES, 16, unhex(vectors::kTripleDesKeyAndIv), "des-ede-cbc"};
}

// An input or output descriptor: memory (buffer) or file (path text).
struct Side {
    // Length of the path text without its terminating zero, or 0 when the side is memory. The size
    // of a memory buffer is not carried here, so the test itself must provide enough room.
    std::int32_t name_length;
    std::int32_t location;
    void *address;

    static Side memory(void *buffer) { return {0, CORVSEC_LOCATION_MEMORY, buffer}; }
    // The text must outlive the Side.
    static Side file(const std::string &text) {
        // The cast is needed because address is one non-const pointer shared by inputs and
        // outputs. Only the pointer is stored, so a temporary string works when the Side is built
        // inside the call expression that uses it, but a Side kept in a variable needs a named
        // string.
        return {static_cast<std::int32_t>(text.size()), CORVSEC_LOCATION_FILE,
                const_cast<char *>(text.c_str())};
    }
};

// What one library call reported. On a refused or failed call the tests expect a nonzero status
// together with length 0.
struct Outcome {
    int status;
    std::int32_t length;
};

// Runs one encipher or decipher call. in_length counts plaintext bytes when enciphering and
// ciphertext bytes when deciphering; for a file side, 0 stands for the whole file.
Outcome cipher(bool encrypt, const CipherKey &key, std::int32_t in_length, Side in, Side out) {
    // Both results start at values no test expects. A call that returned without setting them
    // would therefore fail the checks, including those for status 0 and length 0.
    std::uint8_t status = 0xee;
    std::int32_t length = 0x5a5a5a5a;
    // The two entry points take the same parameter list, so one call expression serves both
    // directions.
    auto *operation = encrypt ? &D_CHIF : &D_DECHIF;
    operation(&status, key.algorithm, CORVSEC_CIPHER_MODE, key.key_length, CORVSEC_IV_LENGTH,
              key.bytes.data(), in_length, in.name_length, in.location, in.address, &length,
              out.name_length, out.location, out.address);
    return {status, length};
}

// Counterpart of cipher for D_SCEL, which takes a bare output address instead of a location and
// name. The caller must supply at least CORVSEC_SEAL_SIZE bytes at out.
Outcome seal(const CipherKey &key, std::int32_t in_length, Side in, std::uint8_t *out) {
    std::uint8_t status = 0xee;
    std::int32_t length = 0x5a5a5a5a;
    D_SCEL(&status, key.algorithm, CORVSEC_CIPHER_MODE, key.key_length, CORVSEC_IV_LENGTH,
           key.bytes.data(), in_length, in.name_length, in.location, in.address, &length, out);
    return {status, length};
}

// Gives each test its own temporary folder with a "c" drive inside it. Tests name a file in two
// ways: text() for the library, host() for direct access from the test, and put and get go through
// host().
class ApiCipher : public ::testing::Test {
protected:
    void SetUp() override {
        // The drive folder has to exist before a test puts a file there or the library creates an
        // output in it.
        fs::create_directories(drive());
        corvsec::support::point_library_at(environment_, root_ / "drives", root_ / "no_store");
    }

    fs::path drive() const { return root_ / "drives" / "c"; }
    // The host file behind the path text "c:\NAME".
    fs::path host(const std::string &name) const { return drive() / name; }
    // The doubled backslash is a single character in the result, so "PLAIN.IN" becomes the 11
    // characters c:\PLAIN.IN.
    static std::string text(const std::string &name) { return "c:\\" + name; }

    void put(const std::string &name, const Bytes &bytes) const { corvsec::support::write_bytes(host(name), bytes); }
    Bytes get(const std::string &name) const { return corvsec::support::read_bytes(host(name)); }

    // Declaration order matters: root_ is initialised from folder_, so folder_ must come first.
    // Destruction runs in reverse, so environment_ goes before the folder its settings point into.
    const corvsec::support::TempFolder folder_{"corvsec_api_cipher"};
    const fs::path root_ = folder_.path();
    corvsec::support::ScopedEnvironment environment_;
};

// ---- Round trips over the four memory/file combinations ----------------------

struct Combination {
    // Becomes the suffix of the gtest test name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char *name;
    bool cipher_algorithm_triple;
    bool input_in_file;
    bool output_in_file;
    // Plaintext bytes, passed as an explicit length. A size of 0 is therefore only usable with
    // memory input, because for a file 0 would mean the whole file.
    std::size_t size;
};

class ApiCipherRoundTrip : public ApiCipher, public ::testing::WithParamInterface<Combination> {};

// Enciphers through the given sides, deciphers back the opposite way round,
// and compares with the plaintext.
TEST_P(ApiCipherRoundTrip, DecipherUndoesEncipher) {
    const Combination &c = GetParam();
    const CipherKey key = c.cipher_algorithm_triple ? triple_des_key() : des_key();
    const Bytes plain = pattern(c.size, 7);
    // Never empty: a memory input is a real address even for length 0.
    Bytes plain_buffer(std::max<std::size_t>(c.size, 1));
    std::copy(plain.begin(), plain.end(), plain_buffer.begin());
    // Room for the padded result plus 16 guard bytes. For 22 bytes of plaintext that is 24 + 16 =
    // 40.
    Bytes cipher_buffer(padded(c.size) + 16, kCanary);
    Bytes back_buffer(padded(c.size) + 16, kCanary);

    if (c.input_in_file) put("PLAIN.IN", plain);
    // The path texts are named variables because the Sides below keep pointers into them and are
    // used in later statements.
    const std::string plain_text = text("PLAIN.IN"), back_text = text("BACK.OUT");
    const Side plain_side = c.input_in_file ? Side::file(plain_text) : Side::memory(plain_buffer.data());
    const std::string cipher_text = text("CIPHER.OUT");
    const Side cipher_side = c.output_in_file ? Side::file(cipher_text) : Side::memory(cipher_buffer.data());

    const Outcome enciphered = cipher(true, key, static_cast<std::int32_t>(c.size), plain_side, cipher_side);
    ASSERT_EQ(enciphered.status, 0);
    ASSERT_EQ(enciphered.length, static_cast<std::int32_t>(padded(c.size)));
    if (c.output_in_file) {
        // The size on disk must agree with the reported length, since a file output has no guard
        // bytes to inspect.
        EXPECT_EQ(get("CIPHER.OUT").size(), padded(c.size));
    } else {
        for (std::size_t i = padded(c.size); i < cipher_buffer.size(); ++i)
            ASSERT_EQ(cipher_buffer[i], kCanary) << "written past the padded length at " << i;
    }

    // Back: from the cipher side to the other kind of plaintext side.
    const Side back_side = c.input_in_file ? Side::memory(back_buffer.data()) : Side::file(back_text);
    // The reported ciphertext length is fed back as the input length, so a wrong value from the
    // first call would also break this one. With 22 bytes of plaintext, 24 goes in and 22 must
    // come out.
    const Outcome deciphered = cipher(false, key, enciphered.length, cipher_side, back_side);
    ASSERT_EQ(deciphered.status, 0);
    ASSERT_EQ(deciphered.length, static_cast<std::int32_t>(c.size));
    // The memory result is cut to the plaintext size, while the file is read whole, so surplus
    // bytes in the file make the comparison fail.
    const Bytes back = c.input_in_file ? Bytes(back_buffer.begin(), back_buffer.begin() + static_cast<std::ptrdiff_t>(c.size))
                                       : get("BACK.OUT");
    EXPECT_EQ(back, plain);
    if (c.input_in_file) {
        // The check starts at the plaintext size, not at the padded size: the padding must be
        // removed before anything reaches the caller. For size 22 that covers indexes 22 to 39,
        // including the two where the padding would have landed.
        for (std::size_t i = c.size; i < back_buffer.size(); ++i)
            ASSERT_EQ(back_buffer[i], kCanary) << "written past the plaintext at " << i;
    }
}

// The sizes pick out the padding cases: 22 ends inside a block, while 0, 64 and 512 are whole
// blocks and gain a full block of padding. In the large cases 196621 bytes become 196624, and
// 131077 become 131080.
INSTANTIATE_TEST_SUITE_P(
    MemoryAndFiles, ApiCipherRoundTrip,
    ::testing::Values(Combination{"des_memory_memory", false, false, false, 22},
                      Combination{"des_memory_file", false, false, true, 22},
                      Combination{"des_file_memory", false, true, false, 22},
                      Combination{"des_file_file", false, true, true, 22},
                      Combination{"des_empty", false, false, false, 0},
                      Combination{"des_whole_blocks", false, true, true, 64},
                      Combination{"triple_des_memory_memory", true, false, false, 512},
                      Combination{"triple_des_memory_file", true, false, true, 512},
                      Combination{"triple_des_file_memory", true, true, false, 512},
                      Combination{"triple_des_file_file", true, true, true, 512},
                      // Several read pieces, with a tail that is not a whole block.
                      Combination{"des_file_file_many_pieces", false, true, true, 3 * 65536 + 13},
                      Combination{"triple_des_memory_file_many_pieces", true, false, true, 2 * 65536 + 5}),
    [](const ::testing::TestParamInfo<Combination> &info) { return std::string(info.param.name); });

// ---- File lengths -------------------------------------------------------------

TEST_F(ApiCipher, FileLengthZeroMeansTheWholeFileAndOtherLengthsAPrefix) {
    const CipherKey key = des_key();
    const Bytes plain = pattern(100, 3);
    put("IN.DAT", plain);
    Bytes whole(128, kCanary), prefix(128, kCanary), expected_prefix(128, kCanary);
    // Side::memory takes a non-const address, so the constant plaintext needs a writable copy.
    Bytes plain_copy = plain;

    // 100 bytes pad to 104, which shows that the length 0 was taken as the full file and not as
    // empty input. The temporary path text lives until the end of this statement, long enough for
    // the call.
    const Outcome all = cipher(true, key, 0, Side::file(text("IN.DAT")), Side::memory(whole.data()));
    ASSERT_EQ(all.status, 0);
    EXPECT_EQ(all.length, 104);
    const Outcome first = cipher(true, key, 30, Side::file(text("IN.DAT")), Side::memory(prefix.data()));
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.length, 32);
    // The same 30 bytes from memory serve as reference. Comparing the full 128-byte buffers checks
    // the 32 ciphertext bytes and also that the 96 after them were left alone.
    const Outcome reference = cipher(true, key, 30, Side::memory(plain_copy.data()), Side::memory(expected_prefix.data()));
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(prefix, expected_prefix);

    // A length past the end of the file is refused, and the output is not made.
    const Outcome past = cipher(true, key, 101, Side::file(text("IN.DAT")), Side::file(text("PAST.OUT")));
    // The file holds 100 bytes, so 101 is the smallest length that must be refused.
    EXPECT_EQ(past.status, code(Code::file_error));
    EXPECT_EQ(past.length, 0);
    EXPECT_FALSE(fs::exists(host("PAST.OUT")));
}

TEST_F(ApiCipher, WholeFileIntoMemoryIsCappedAtTheMemoryOutputSize) {
    const CipherKey key = des_key();
    // The 32 extra bytes act as guard for the capped calls and as room for the later call with a
    // given length, which writes 8 bytes beyond the cap.
    Bytes out(CORVSEC_MAX_MEMORY_OUTPUT + 32, kCanary);

    // 575 bytes pad to exactly the cap; 576 would need 584.
    put("FITS.DAT", pattern(CORVSEC_MAX_MEMORY_OUTPUT - 1, 1));
    const Outcome fits = cipher(true, key, 0, Side::file(text("FITS.DAT")), Side::memory(out.data()));
    ASSERT_EQ(fits.status, 0);
    EXPECT_EQ(fits.length, CORVSEC_MAX_MEMORY_OUTPUT);
    for (std::size_t i = CORVSEC_MAX_MEMORY_OUTPUT; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary);

    // The successful call above filled the buffer with ciphertext, so it is reset before checking
    // that the refused call writes nothing.
    std::fill(out.begin(), out.end(), kCanary);
    put("OVER.DAT", pattern(CORVSEC_MAX_MEMORY_OUTPUT, 2));
    const Outcome over = cipher(true, key, 0, Side::file(text("OVER.DAT")), Side::memory(out.data()));
    EXPECT_EQ(over.status, code(Code::bad_argument));
    EXPECT_EQ(over.length, 0);
    // Not one byte may change, so the size has to be checked before any output is written, not
    // once the cap is reached.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kCanary; }));

    // The same file with its length given goes through: the caller vouches for the room.
    const Outcome given = cipher(true, key, CORVSEC_MAX_MEMORY_OUTPUT, Side::file(text("OVER.DAT")), Side::memory(out.data()));
    EXPECT_EQ(given.status, 0);
    EXPECT_EQ(given.length, CORVSEC_MAX_MEMORY_OUTPUT + 8);

    // Deciphering a whole file into memory: the file itself may hold at most the cap.
    Bytes plain = pattern(CORVSEC_MAX_MEMORY_OUTPUT - 8, 4);
    // The plaintext is 8 bytes below the cap, so 568 bytes pad to a ciphertext file of exactly
    // 576.
    ASSERT_EQ(cipher(true, key, static_cast<std::int32_t>(plain.size()), Side::memory(plain.data()),
                     Side::file(text("C576.DAT"))).status, 0);
    std::fill(out.begin(), out.end(), kCanary);
    const Outcome back = cipher(false, key, 0, Side::file(text("C576.DAT")), Side::memory(out.data()));
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.length, static_cast<std::int32_t>(plain.size()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    // One block over the cap, and the content is not real ciphertext. The expected status is the
    // argument error, not the format error, so the size must be judged before the padding is.
    put("C584.DAT", pattern(CORVSEC_MAX_MEMORY_OUTPUT + 8, 5));
    EXPECT_EQ(cipher(false, key, 0, Side::file(text("C584.DAT")), Side::memory(out.data())).status,
              code(Code::bad_argument));
}

// ---- Files replaced atomically --------------------------------------------------

TEST_F(ApiCipher, FailedCallLeavesThePreviousFileContent) {
    const CipherKey key = des_key();
    CipherKey wrong = des_key();
    // The lowest bit of a DES key byte is parity and does not affect the cipher, so the change is
    // made in higher bits. Byte 0 belongs to the key; a change in the IV would only alter the
    // first plaintext block.
    wrong.bytes[0] ^= 0x0e;
    const Bytes old_content = pattern(40, 9);
    put("T2.OUT", old_content);
    Bytes plain = pattern(22, 10);
    // 22 bytes become a 24-byte T1.OUT, which is the length both decipher calls below pass.
    ASSERT_EQ(cipher(true, key, 22, Side::memory(plain.data()), Side::file(text("T1.OUT"))).status, 0);

    // Under the wrong key the padding does not check: the call fails and T2 keeps its bytes.
    const Outcome failed = cipher(false, wrong, 24, Side::file(text("T1.OUT")), Side::file(text("T2.OUT")));
    // A wrong key can by chance produce valid padding. Key, plaintext and IV are fixed here, so
    // the outcome is the same on every run; changing the seed or the key could turn this check
    // around.
    EXPECT_EQ(failed.status, code(Code::bad_format));
    EXPECT_EQ(failed.length, 0);
    EXPECT_EQ(get("T2.OUT"), old_content);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    // Only T1.OUT and T2.OUT may be in the folder. Another file written to this drive in this test
    // would change the expected count.
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(drive())) ++entries;
    EXPECT_EQ(entries, 2u);

    // The right key replaces the content.
    const Outcome done = cipher(false, key, 24, Side::file(text("T1.OUT")), Side::file(text("T2.OUT")));
    ASSERT_EQ(done.status, 0);
    // The old content was 40 bytes and the new one is 22, so equality also shows that no tail of
    // the old file remains.
    EXPECT_EQ(get("T2.OUT"), plain);
}

TEST_F(ApiCipher, FailedDecipherIntoMemoryReportsNoLengthAndStaysInItsRoom) {
    CipherKey wrong = des_key();
    wrong.bytes[0] ^= 0x0e;
    Bytes plain = pattern(22, 11);
    Bytes sealed(24);
    ASSERT_EQ(cipher(true, des_key(), 22, Side::memory(plain.data()), Side::memory(sealed.data())).status, 0);
    Bytes out(64, kCanary);
    const Outcome failed = cipher(false, wrong, 24, Side::memory(sealed.data()), Side::memory(out.data()));
    EXPECT_EQ(failed.status, code(Code::bad_format));
    EXPECT_EQ(failed.length, 0);
    // Only bytes from 24 on are checked. A failed decipher may have changed the first 24, so
    // callers must not rely on the output area being untouched and need room for the full
    // ciphertext length.
    for (std::size_t i = 24; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary);
    // A ciphertext that is not whole blocks is refused the same way.
    EXPECT_EQ(cipher(false, des_key(), 23, Side::memory(sealed.data()), Side::memory(out.data())).status,
              code(Code::bad_format));
}

TEST_F(ApiCipher, InputAndOutputMayBeTheSameFileOrBuffer) {
    const CipherKey key = triple_des_key();
    const Bytes plain = pattern(1000, 12);
    put("SAME.DAT", plain);
    // Reading and replacing go through the same path, so the input must be consumed before the
    // output takes its place. 1000 bytes is already a multiple of 8 and grows to 1008.
    const Outcome enciphered = cipher(true, key, 0, Side::file(text("SAME.DAT")), Side::file(text("SAME.DAT")));
    ASSERT_EQ(enciphered.status, 0);
    EXPECT_EQ(get("SAME.DAT").size(), 1008u);
    const Outcome deciphered = cipher(false, key, 0, Side::file(text("SAME.DAT")), Side::file(text("SAME.DAT")));
    ASSERT_EQ(deciphered.status, 0);
    EXPECT_EQ(get("SAME.DAT"), plain);

    // In place, the buffer must hold the padded length, not just the plaintext; the last 8 bytes
    // are spare.
    Bytes buffer(1008 + 8, kCanary);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    ASSERT_EQ(cipher(true, key, 1000, Side::memory(buffer.data()), Side::memory(buffer.data())).status, 0);
    ASSERT_EQ(cipher(false, key, 1008, Side::memory(buffer.data()), Side::memory(buffer.data())).length, 1000);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

// ---- The openssl command ----------------------------------------------------------

bool openssl_on_path() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// Runs openssl enc through the shell and returns the exit status, 0 for success. Key and IV are
// passed as hex cut from the same bytes the library gets. Without pad the input must be whole
// blocks. Both providers are named because single DES lives in the legacy one, and asking for a
// provider explicitly stops the default one from loading by itself. The paths are wrapped in
// single quotes, so they must not contain one.
int run_openssl(const CipherKey &key, bool decrypt, bool pad, const fs::path &in, const fs::path &out) {
    const std::string command =
        std::string("openssl enc ") + (decrypt ? "-d " : "-e ") + "-" + key.openssl_name +
        (pad ? "" : " -nopad") + " -K " + hex(ByteView(key.bytes).first(static_cast<std::size_t>(key.key_length))) +
        " -iv " + hex(ByteView(key.bytes).subspan(static_cast<std::size_t>(key.key_length), 8)) +
        " -provider legacy -provider default -in '" + in.string() + "' -out '" + out.string() + "' 2>/dev/null";
    return std::system(command.c_str());
}

class ApiCipherOpenssl : public ApiCipher, public ::testing::WithParamInterface<bool> {
protected:
    // The bool parameter selects the algorithm: true for triple DES, false for DES.
    CipherKey key() const { return GetParam() ? triple_des_key() : des_key(); }
};

TEST_P(ApiCipherOpenssl, OpensslDeciphersWhatTheLibraryEnciphers) {
    if (!openssl_on_path()) GTEST_SKIP() << "openssl is not on PATH";
    // 0, 8 and 512 need a full padding block, 7 needs a single byte, and 70000 is longer than one
    // 65536-byte piece.
    for (const std::size_t size : {0u, 7u, 8u, 22u, 512u, 70000u}) {
        SCOPED_TRACE(size);
        const Bytes plain = pattern(size, static_cast<unsigned>(size));
        // One byte extra keeps the address real when size is 0.
        Bytes buffer(size + 1);
        std::copy(plain.begin(), plain.end(), buffer.begin());
        ASSERT_EQ(cipher(true, key(), static_cast<std::int32_t>(size), Side::memory(buffer.data()),
                         Side::file(text("LIB.ENC"))).status, 0);
        ASSERT_EQ(run_openssl(key(), true, true, host("LIB.ENC"), host("SSL.DEC")), 0);
        EXPECT_EQ(get("SSL.DEC"), plain);
    }
}

TEST_P(ApiCipherOpenssl, LibraryDeciphersWhatOpensslEnciphers) {
    if (!openssl_on_path()) GTEST_SKIP() << "openssl is not on PATH";
    // 15 and 16 lie on either side of a block boundary: they encipher to 16 and 24 bytes.
    for (const std::size_t size : {0u, 15u, 16u, 22u, 512u, 70001u}) {
        SCOPED_TRACE(size);
        const Bytes plain = pattern(size, static_cast<unsigned>(size) + 100);
        put("PLAIN.DAT", plain);
        ASSERT_EQ(run_openssl(key(), false, true, host("PLAIN.DAT"), host("SSL.ENC")), 0);
        // Length 0 makes the library take the ciphertext length from the file. For empty plaintext
        // the file still holds one 8-byte padding block, and the reported length must be 0.
        const Outcome back = cipher(false, key(), 0, Side::file(text("SSL.ENC")), Side::file(text("LIB.DEC")));
        ASSERT_EQ(back.status, 0);
        EXPECT_EQ(back.length, static_cast<std::int32_t>(size));
        EXPECT_EQ(get("LIB.DEC"), plain);
    }
}

// The seal is the last block of CBC over the data padded with zeros.
TEST_P(ApiCipherOpenssl, SealIsTheLastCbcBlockOverZeroPaddedData) {
    if (!openssl_on_path()) GTEST_SKIP() << "openssl is not on PATH";
    for (const std::size_t size : {1u, 8u, 22u, 100u}) {
        SCOPED_TRACE(size);
        Bytes data = pattern(size, static_cast<unsigned>(size) + 200);
        Bytes zero_padded = data;
        // Rounds up without adding a block when the size already fits, unlike padded(): 1 gives 8,
        // 8 stays 8, 22 gives 24 and 100 gives 104.
        zero_padded.resize((size + 7) / 8 * 8, 0);
        put("PADDED.DAT", zero_padded);
        // Padding is switched off because the data is already whole blocks; otherwise openssl
        // would append another block and the last one would not be the seal.
        ASSERT_EQ(run_openssl(key(), false, false, host("PADDED.DAT"), host("PADDED.ENC")), 0);
        const Bytes cbc = get("PADDED.ENC");
        ASSERT_GE(cbc.size(), 8u);
        std::array<std::uint8_t, 16> made{};
        made.fill(kCanary);
        // The library gets the unpadded data and its true size, so the zero filling has to happen
        // on its side.
        const Outcome sealed = seal(key(), static_cast<std::int32_t>(size), Side::memory(data.data()), made.data());
        ASSERT_EQ(sealed.status, 0);
        EXPECT_EQ(sealed.length, CORVSEC_SEAL_SIZE);
        // The seal is the final 8 bytes of the openssl output. The size check above keeps the
        // iterator arithmetic in range.
        EXPECT_TRUE(std::equal(cbc.end() - 8, cbc.end(), made.begin()));
        for (std::size_t i = 8; i < made.size(); ++i) EXPECT_EQ(made[i], kCanary);
    }
}

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, ApiCipherOpenssl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "triple_des" : "des");
                         });

// ---- Random bytes -------------------------------------------------------------

TEST_F(ApiCipher, RandomBytesFillExactlyTheCount) {
    Bytes first(CORVSEC_MAX_RANDOM_COUNT + 16, kCanary), second(64, kCanary);
    std::uint8_t status = 0xee;
    // A count of 0 is a valid request that succeeds and writes nothing.
    D_ALEA(&status, 0, first.data());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == kCanary; }));

    D_ALEA(&status, 24, first.data());
    ASSERT_EQ(status, 0);
    D_ALEA(&status, 24, second.data());
    ASSERT_EQ(status, 0);
    // Two draws of 24 bytes are equal by chance once in 2 to the power 192, so equality would mean
    // the generator repeats itself.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 24, second.begin()));
    for (std::size_t i = 24; i < second.size(); ++i) ASSERT_EQ(second[i], kCanary);

    // The largest count is accepted, and the 16 bytes after it show that the call stops there.
    D_ALEA(&status, CORVSEC_MAX_RANDOM_COUNT, first.data());
    ASSERT_EQ(status, 0);
    for (std::size_t i = CORVSEC_MAX_RANDOM_COUNT; i < first.size(); ++i) ASSERT_EQ(first[i], kCanary);
}

// ---- Seal and hashes over files --------------------------------------------------------

TEST_F(ApiCipher, SealOfAFileEqualsTheSealOfItsBytesInMemory) {
    const CipherKey key = des_key();
    Bytes data = pattern(150000, 13);  // several read pieces
    // The file and the buffer hold the same bytes, so each pair of seals below differs only in
    // where the input is read from.
    put("T2.OUT", data);
    std::array<std::uint8_t, 8> from_file{}, from_memory{}, from_prefix{}, from_memory_prefix{};
    const Outcome whole = seal(key, 0, Side::file(text("T2.OUT")), from_file.data());
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(whole.length, 8);
    ASSERT_EQ(seal(key, static_cast<std::int32_t>(data.size()), Side::memory(data.data()), from_memory.data()).status, 0);
    EXPECT_EQ(from_file, from_memory);

    ASSERT_EQ(seal(key, 22, Side::file(text("T2.OUT")), from_prefix.data()).status, 0);
    ASSERT_EQ(seal(key, 22, Side::memory(data.data()), from_memory_prefix.data()).status, 0);
    EXPECT_EQ(from_prefix, from_memory_prefix);
    // Guards the prefix check: if the length were ignored for files, this seal would equal the one
    // for the whole file.
    EXPECT_NE(from_prefix, from_file);

    // Another IV gives another seal.
    CipherKey other_iv = key;
    // The DES key fills bytes 0 to 7, so index 8 is the first IV byte. With key and data
    // unchanged, CBC carries the difference through each block, so the last one must differ too.
    other_iv.bytes[8] ^= 1;
    std::array<std::uint8_t, 8> other{};
    ASSERT_EQ(seal(other_iv, 22, Side::memory(data.data()), other.data()).status, 0);
    EXPECT_NE(other, from_memory_prefix);
}

struct HashCase {
    const char *name;
    std::int32_t algorithm;
    // The state belongs to the caller, who must allocate this many bytes; it also receives the
    // digest, which takes up only its first digest_size bytes.
    std::size_t state_size;
    std::size_t digest_size;
    std::string_view message;
    // Compared as text with the output of hex(), so it must use the same letter case and no
    // separators.
    std::string_view digest_hex;
};

class ApiHashFile : public ApiCipher, public ::testing::WithParamInterface<HashCase> {
protected:
    // D_HASH_END leaves the digest at the start of the state, so this is meaningful only after
    // that call and before the state is started again.
    std::string digest_of(std::vector<std::uint8_t> &state) const {
        return hex(ByteView(state).first(GetParam().digest_size));
    }
};

TEST_P(ApiHashFile, FileContentHashesLikeTheSameBytesInMemory) {
    const HashCase &c = GetParam();
    const std::string message(c.message);
    put("MSG.DAT", Bytes(message.begin(), message.end()));
    const std::string name = text("MSG.DAT");
    const auto name_length = static_cast<std::int32_t>(name.size());
    std::uint8_t status = 0xee;
    std::vector<std::uint8_t> state(c.state_size + 16, kCanary);

    // The whole file in D_HASH_INIT, nothing more.
    D_HASH_INIT(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 0, name_length, CORVSEC_LOCATION_FILE, name.c_str());
    ASSERT_EQ(status, 0);
    // For memory, length 0 means no data, whereas for a file it means the whole content. This call
    // therefore only finishes the hash.
    D_HASH_END(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY, message.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(digest_of(state), c.digest_hex);
    for (std::size_t i = c.state_size; i < state.size(); ++i) ASSERT_EQ(state[i], kCanary);

    // A prefix from the file, the rest from memory.
    D_HASH_INIT(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 5, 0, CORVSEC_LOCATION_MEMORY, message.data());
    ASSERT_EQ(status, 0);
    // An update with no data, which must succeed in the middle of a running hash.
    D_HASH(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY, message.data());
    ASSERT_EQ(status, 0);
    D_HASH_END(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 0, name_length, CORVSEC_LOCATION_FILE, name.c_str());
    // 5 bytes then the whole message again: not the published digest.
    ASSERT_EQ(status, 0);
    EXPECT_NE(digest_of(state), c.digest_hex);

    // 11 is not a multiple of the block size, so the switch from file to memory falls inside a
    // block and the state has to carry the partial block across calls. The message must be longer
    // than 11 bytes.
    const std::string head = message.substr(0, 11);
    put("HEAD.DAT", Bytes(head.begin(), head.end()));
    const std::string head_name = text("HEAD.DAT");
    D_HASH_INIT(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 11, static_cast<std::int32_t>(head_name.size()),
                CORVSEC_LOCATION_FILE, head_name.c_str());
    ASSERT_EQ(status, 0);
    D_HASH_END(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, static_cast<std::int32_t>(message.size() - 11), 0,
               CORVSEC_LOCATION_MEMORY, message.data() + 11);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(digest_of(state), c.digest_hex);
}

TEST_P(ApiHashFile, ShortFileFailsAndLeavesTheStateAsItWas) {
    const HashCase &c = GetParam();
    const std::string message(c.message);
    put("MSG.DAT", Bytes(message.begin(), message.end()));
    const std::string name = text("MSG.DAT");
    std::uint8_t status = 0xee;
    std::vector<std::uint8_t> state(c.state_size);
    // Starts a hash with no data, so all of the message is still to come.
    D_HASH_INIT(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY, message.data());
    ASSERT_EQ(status, 0);
    // The copy covers the full state, so a failed update that had already absorbed part of the
    // file would show up.
    const std::vector<std::uint8_t> started = state;
    // Asks for one byte more than the file holds, the smallest shortfall.
    D_HASH(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, static_cast<std::int32_t>(message.size() + 1),
           static_cast<std::int32_t>(name.size()), CORVSEC_LOCATION_FILE, name.c_str());
    EXPECT_EQ(status, code(Code::file_error));
    EXPECT_EQ(state, started);
    // The state still works.
    D_HASH_END(&status, state.data(), c.algorithm, CORVSEC_HASH_MODE, static_cast<std::int32_t>(message.size()), 0,
               CORVSEC_LOCATION_MEMORY, message.data());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(digest_of(state), c.digest_hex);
}

// Each algorithm comes with its own state and digest sizes, and both tests run for each entry. A
// further entry needs a message longer than 11 bytes, because the split test cuts it there.
INSTANTIATE_TEST_SUITE_P(
    PublishedDigests, ApiHashFile,
    ::testing::Values(HashCase{"sha1", CORVSEC_HASH_SHA1, CORVSEC_SHA1_STATE_SIZE, CORVSEC_SHA1_DIGEST_SIZE,
                               vectors::kSha1TwoBlocks.message, vectors::kSha1TwoBlocks.value},
                      HashCase{"des_mdc", CORVSEC_HASH_DES_MDC, CORVSEC_MDC_STATE_SIZE, CORVSEC_MDC_DIGEST_SIZE,
                               vectors::kMdc2Now.message, vectors::kMdc2Now.value}),
    [](const ::testing::TestParamInfo<HashCase> &info) { return std::string(info.param.name); });

}  // namespace
