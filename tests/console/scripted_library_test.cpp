// The scripted library on its own: its scenario parser, and the effects the
// console's comparisons depend on, called directly through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "corvsec.h"
#include "runner/scratch.h"
#include "scenario.h"
#include "state.h"
#include "toy_model.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- Scenario parser --------------------------------------------------------

struct BadLine {
    const char *text;
    const char *complaint;
};

class ScenarioRejects : public testing::TestWithParam<BadLine> {};

TEST_P(ScenarioRejects, BadLineNamesItsNumberAndReason)
{
    scripted::Scenario scenario;
    std::string error;
    const std::string text = std::string("# first line\nprofile long\n") + GetParam().text + "\n";
    EXPECT_FALSE(scripted::parse_scenario(text, scenario, error));
    EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().complaint), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Lines, ScenarioRejects, testing::Values(
    BadLine{"profile medium", "short or long"},
    BadLine{"profile", "one word"},
    BadLine{"digest fixed", "real or zeros"},
    BadLine{"D_FOO code=1", "unknown directive or operation 'D_FOO'"},
    BadLine{"D_ALEA#0 code=1", "bad call number"},
    BadLine{"D_ALEA#x code=1", "bad call number"},
    BadLine{"D_ALEA", "no option"},
    BadLine{"D_ALEA code=256", "bad or repeated option 'code=256'"},
    BadLine{"D_ALEA code=1 code=2", "bad or repeated option 'code=2'"},
    BadLine{"D_SCEL length=8x", "bad or repeated option"},
    BadLine{"D_ALEA mismatch", "'mismatch' means nothing for D_ALEA"},
    BadLine{"D_ACCR length=3", "D_ACCR has no length cell"},
    BadLine{"A_K2 at=3", "'at' is for D_CPDECIPH only"},
    BadLine{"D_CPDECIPH at=192", "bad or repeated option"},
    BadLine{"D_SCEL wrong", "bad or repeated option 'wrong'"}));

TEST(Scenario, CallRuleWinsOverGeneralRuleOptionByOption)
{
    scripted::Scenario scenario;
    std::string error;
    ASSERT_TRUE(scripted::parse_scenario(
        "profile long\ndigest zeros\nD_DECHIF code=5 length=30\nD_DECHIF#2 length=24 mismatch\n",
        scenario, error)) << error;
    EXPECT_TRUE(scenario.long_profile);
    EXPECT_FALSE(scenario.real_digests);
    const scripted::Behaviour first = scenario.behaviour_for(scripted::Op::D_DECHIF, 1);
    const scripted::Behaviour second = scenario.behaviour_for(scripted::Op::D_DECHIF, 2);
    EXPECT_EQ(first.code, 5);
    EXPECT_EQ(first.length, 30);
    EXPECT_FALSE(first.mismatch);
    EXPECT_EQ(second.code, 5);
    EXPECT_EQ(second.length, 24);
    EXPECT_TRUE(second.mismatch);
    EXPECT_FALSE(scenario.behaviour_for(scripted::Op::D_CHIF, 2).code.has_value());
    EXPECT_FALSE(scripted::parse_scenario("D_DECHIF#2 code=1\n", scenario, error));
    EXPECT_NE(error.find("second rule"), std::string::npos) << error;
}

// ---- The library, called directly -------------------------------------------

class ScriptedLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_scratch_dir(testing::TempDir(), "scripted-library-");
        ASSERT_FALSE(dir_.empty());
        use_scenario("");
    }
    void TearDown() override
    {
        unset_environment("CORVSCRIPT_SCENARIO");
        corvscript_reload();
        EXPECT_TRUE(remove_scratch_dir(dir_)) << dir_;
    }
    void use_scenario(const std::string &lines)
    {
        std::ofstream(dir_ / "scenario") << "files " << dir_.string() << "\nlog "
                                         << (dir_ / "calls.log").string() << "\n" << lines;
        set_environment("CORVSCRIPT_SCENARIO", (dir_ / "scenario").string());
        corvscript_reload();
    }
    std::vector<std::string> log_lines() const
    {
        std::istringstream in(read_text(dir_ / "calls.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    fs::path dir_;
    uint8_t status_ = 0xFF;
};

std::string hex(const uint8_t *bytes, size_t count)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

TEST_F(ScriptedLibrary, HashesThePublishedMessagesInPieces)
{
    const char *sha_message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    uint8_t sha_state[CORVSEC_SHA1_STATE_SIZE] = {};
    D_HASH_INIT(&status_, sha_state, 2, 2, 17, 0, 1, sha_message);
    D_HASH(&status_, sha_state, 2, 2, 22, 0, 1, sha_message + 17);
    D_HASH_END(&status_, sha_state, 2, 2, 17, 0, 1, sha_message + 39);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(hex(sha_state, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    const char *mdc_message = "Now is the time for all ";
    uint8_t mdc_state[CORVSEC_MDC_STATE_SIZE] = {};
    D_HASH_INIT(&status_, mdc_state, 1, 2, 0, 0, 1, mdc_message);
    D_HASH(&status_, mdc_state, 1, 2, 24, 0, 1, mdc_message);
    D_HASH_END(&status_, mdc_state, 1, 2, 0, 0, 1, mdc_message);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(hex(mdc_state, 16), "42e50cd224baceba760bdd2bd409281a");
    EXPECT_EQ(log_lines().at(4),
              "D_HASH#2 algorithm=1 mode=2 length=24 name_length=0 location=1 "
              "data=\"Now is the time for all \"");
}

TEST_F(ScriptedLibrary, ZeroDigestsAndFileInputs)
{
    use_scenario("digest zeros\n");
    std::ofstream(dir_ / "MSG.TXT") << "abc";
    uint8_t state[CORVSEC_SHA1_STATE_SIZE];
    memset(state, 0x77, sizeof state);
    D_HASH_INIT(&status_, state, 2, 2, 0, 12, 2, "c:\\X\\MSG.TXT");
    D_HASH_END(&status_, state, 2, 2, 0, 0, 1, "");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(hex(state, 21), std::string(40, '0') + "77");
    D_HASH_INIT(&status_, state, 2, 2, 0, 9, 2, "c:\\NO.TXT");
    EXPECT_EQ(status_, scripted::code_file_error);
}

TEST_F(ScriptedLibrary, DecipheredBlockCarriesEaAtTheIndexTheKeyLengthGives)
{
    use_scenario("D_CPDECIPH#3 at=10\nD_CPDECIPH#4 mismatch\n");
    const uint8_t key[132] = {};
    const uint8_t signature[128] = {};
    int32_t length = 0;
    const struct { int32_t key_length; int32_t index; int32_t block; } expected[] = {
        {66, 63, 64}, {132, 127, 128}, {66, 10, 64}, {66, -1, 64}};
    for (const auto &e : expected) {
        uint8_t block[192] = {};
        D_CPDECIPH(&status_, e.key_length, key, 64, signature, &length, block);
        EXPECT_EQ(status_, 0);
        EXPECT_EQ(length, e.block);
        for (int32_t i = 0; i < 192; ++i)
            EXPECT_EQ(block[i], i == e.index ? 0xEA : 0x00) << "key length " << e.key_length << " byte " << i;
    }
}

TEST_F(ScriptedLibrary, UnwrapsTheLastGeneratedMaterialWhereTheConsoleLooks)
{
    use_scenario("A_K1#2 length=15 mismatch\n");
    const toy::bytes field = toy::stream(toy::field_seed + 0, toy::field_size);
    uint8_t k2[16], k1[16], envelope[640], out[640];
    int32_t length = 0;
    D_K2_2(&status_, 66, field.data(), 1, 8, 8, k2, &length, envelope);
    EXPECT_EQ(length, 66);
    memset(out, 0xCC, sizeof out);
    A_K2(&status_, 0, 64, envelope, &length, out);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(memcmp(out + 48, k2, 16), 0);
    EXPECT_EQ(out[64], 0xCC);

    D_K1(&status_, 66, field.data(), 1, 8, 8, k1, &length, envelope);
    A_K1(&status_, 1, 64, envelope, &length, out);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(memcmp(out, k1, 16), 0);
    A_K1(&status_, 1, 64, envelope, &length, out);
    EXPECT_EQ(length, 15);
    EXPECT_EQ(out[0], k1[0] ^ 0x01);
    EXPECT_EQ(memcmp(out + 1, k1 + 1, 15), 0);

    const std::vector<std::string> log = log_lines();
    EXPECT_EQ(log.at(0), "D_K2_2#1 key_length=66 key=acc0 algorithm=1 key_bytes=8 iv_bytes=8");
    EXPECT_EQ(log.at(1), "A_K2#1 number=0 length=64 envelope=D_K2_2");
}

TEST_F(ScriptedLibrary, EnciphersThroughFilesNamedByThePartAfterTheLastBackslash)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t plain[24], cipher[32], back[32] = {};
    for (int i = 0; i < 24; ++i)
        plain[i] = static_cast<uint8_t>(i * 7);
    char t1[] = "c:\\T1.OUT", t2[] = "c:\\T2.OUT";  // output path texts
    int32_t length = 0;
    D_CHIF(&status_, 1, 1, 8, 8, key, 22, 0, 1, plain, &length, 9, 2, t1);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(length, 24);
    EXPECT_EQ(fs::file_size(dir_ / "T1.OUT"), 24u);
    D_DECHIF(&status_, 1, 1, 8, 8, key, length, 9, 2, t1, &length, 9, 2, t2);
    EXPECT_EQ(length, 22);
    EXPECT_EQ(read_text(dir_ / "T2.OUT"), std::string(reinterpret_cast<char *>(plain), 22));
    D_CHIF(&status_, 1, 1, 8, 8, key, 22, 9, 2, "c:\\T2.OUT", &length, 0, 1, cipher);
    D_DECHIF(&status_, 1, 1, 8, 8, key, length, 0, 1, cipher, &length, 0, 1, back);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(length, 22);
    EXPECT_EQ(memcmp(back, plain, 22), 0);
    EXPECT_EQ(back[22], 0);
    // A length that is not the enciphered one cannot be deciphered.
    D_DECHIF(&status_, 1, 1, 8, 8, key, 22, 0, 1, cipher, &length, 0, 1, back);
    EXPECT_EQ(status_, scripted::code_bad_argument);
    // More bytes than the file holds.
    D_CHIF(&status_, 1, 1, 8, 8, key, 23, 9, 2, "c:\\T2.OUT", &length, 0, 1, cipher);
    EXPECT_EQ(status_, scripted::code_file_error);
    EXPECT_EQ(log_lines().at(1),
              "D_DECHIF#1 algorithm=1 mode=1 key_length=8 iv_length=8 key=other in_length=24 "
              "in_name_length=9 in_location=2 in_path=\"c:\\T1.OUT\" out_name_length=9 "
              "out_location=2 out_path=\"c:\\T2.OUT\"");
}

TEST_F(ScriptedLibrary, SealOfAFileEqualsSealOfTheSameBytesInMemory)
{
    use_scenario("D_SCEL#3 mismatch\n");
    const uint8_t key[16] = {9, 8, 7};
    const uint8_t data[22] = {'s', 'e', 'a', 'l'};
    std::ofstream(dir_ / "T2.OUT", std::ios::binary).write(reinterpret_cast<const char *>(data), 22);
    uint8_t from_file[8], from_memory[8], spoiled[8];
    int32_t length = 0;
    D_SCEL(&status_, 1, 1, 8, 8, key, 0, 9, 2, "c:\\T2.OUT", &length, from_file);
    EXPECT_EQ(length, 8);
    D_SCEL(&status_, 1, 1, 8, 8, key, 22, 0, 1, data, &length, from_memory);
    EXPECT_EQ(memcmp(from_file, from_memory, 8), 0);
    D_SCEL(&status_, 1, 1, 8, 8, key, 22, 0, 1, data, &length, spoiled);
    EXPECT_EQ(memcmp(from_file, spoiled, 7), 0);
    EXPECT_NE(from_file[7], spoiled[7]);
}

TEST_F(ScriptedLibrary, CallNumberedRulesAndUntouchedOutputs)
{
    use_scenario("D_ALEA#2 code=7 untouched\nD_ALEA code=0\n");
    uint8_t first[8] = {}, second[8] = {}, third[8] = {};
    uint8_t codes[3];
    D_ALEA(&codes[0], 8, first);
    D_ALEA(&codes[1], 8, second);
    D_ALEA(&codes[2], 8, third);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 7);
    EXPECT_EQ(codes[2], 0);
    EXPECT_EQ(hex(second, 8), std::string(16, '0'));
    EXPECT_EQ(toy::bytes(third, third + 8), toy::stream(toy::alea_seed + 3, 8));
}

TEST_F(ScriptedLibrary, LogsTheAccessCodeLengthOnlyAndWhetherItWasWiped)
{
    char code[] = "Pin-4711";
    int32_t result = 5, handle = 43;
    V_CODE(&status_, 8, code, &result);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(result, 0);
    CL_DEV(&status_, &handle);
    memset(code, 0, sizeof code);
    CL_DEV(&status_, &handle);
    EXPECT_EQ(read_text(dir_ / "calls.log"),
              "V_CODE#1 code_length=8\n"
              "CL_DEV#1 handle=43 access_code=kept\n"
              "CL_DEV#2 handle=43 access_code=wiped\n");
}

}  // namespace
