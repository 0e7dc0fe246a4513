// The fault-injecting PKCS#11 module (libcorvfault.so) against a real
// SoftHSMv2 token: plain forwarding, each rule form, when rules are read,
// malformed rules, and what the module and its sibling corvnotp11 export.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// softhsm2-util writes this label and find_slot looks for it, so both sides must share the
// constant. It goes into a shell command unquoted, as the PINs do, so keep all three free of
// blanks and shell characters. A PKCS#11 token label holds at most 32 bytes.
constexpr char kLabel[] = "fault-test";
constexpr char kUserPin[] = "1234";
constexpr char kSoPin[] = "5678";

// The module reads its rules from the environment, so a change here has no effect until the next
// C_GetFunctionList (missing= and C_GetFunctionList= rules) or C_Initialize (the other rules).
void set_rules(const std::string &rules) { ::setenv("CORVFAULT_RULES", rules.c_str(), 1); }
void clear_rules() { ::unsetenv("CORVFAULT_RULES"); }

// Walks the colon-separated PATH. std::min turns the npos of the last search into the string's
// size, so the last folder needs no special case. With "/bin:/usr/bin" (13 characters) the parts
// are 0 to 4 and 5 to 13; start then becomes 14 and the loop ends. Empty parts are skipped.
bool on_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    if (!path) return false;
    std::string rest = path;
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find(':', start), rest.size());
        const fs::path dir = rest.substr(start, end - start);
        if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// One SoftHSMv2 token for the whole program, in its own temporary folder,
// made with softhsm2-util; SOFTHSM2_CONF points at it.
class SoftToken {
public:
    // The function-local static builds the token on the first call and keeps it until the program
    // exits, when the destructor removes the folder. A missing tool or a failed setup is
    // remembered as well, so later tests get the same answer without another attempt.
    static const SoftToken &get() {
        static const SoftToken token;
        return token;
    }
    bool available() const { return available_; }
    const std::string &failure() const { return failure_; }

    ~SoftToken() {
        // The error_code overload keeps remove_all from reporting a failed removal by an
        // exception, which would end the program if it left a destructor.
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

private:
    SoftToken() {
        // There are three outcomes: no tool leaves available_ false and failure_ empty, and tests
        // skip; a tool whose setup goes wrong fills failure_, and tests fail; otherwise the token
        // is ready. SetUp therefore has to ask available() before failure().
        available_ = on_path("softhsm2-util");
        if (!available_) return;
        std::string pattern = (fs::temp_directory_path() / "corvfault_test_XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so pattern holds the real
        // folder name afterwards. root_ is set only after that succeeds; while it is empty the
        // destructor removes nothing.
        if (!::mkdtemp(pattern.data())) {
            failure_ = "cannot make a temporary folder";
            return;
        }
        root_ = pattern;
        fs::create_directories(root_ / "tokens");
        const fs::path config = root_ / "softhsm2.conf";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before softhsm2-util reads it below.
        std::ofstream(config) << "directories.tokendir = " << (root_ / "tokens").string() << "\n"
                              << "objectstore.backend = file\n"
                              << "log.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", config.c_str(), 1);
        const fs::path log = root_ / "init.log";
        const std::string command = std::string("softhsm2-util --init-token --free --label ") + kLabel +
                                    " --pin " + kUserPin + " --so-pin " + kSoPin + " >" + log.string() +
                                    " 2>&1";
        if (std::system(command.c_str()) != 0) {
            // The tool's stdout and stderr both went to the log, so its own explanation ends up in
            // the assertion message of SetUp. On exit status 0 failure_ stays empty, which is what
            // marks the token as usable.
            std::ifstream in(log);
            failure_ = "softhsm2-util failed: " + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }

    bool available_ = false;
    std::string failure_;
    fs::path root_;
};

// A function that returns a value cannot use ASSERT_, so a failed load is recorded as a test
// failure and nullptr is still returned; callers have to check it. dlerror is evaluated only when
// the expectation fails.
void *open_library(const char *path) {
    void *handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << path << ": " << ::dlerror();
    return handle;
}

// The module's own C_GetFunctionList; the module stays loaded for the run.
CK_C_GetFunctionList module_get_function_list() {
    // The static loads the library once and nothing closes this handle, so function pointers taken
    // from it stay valid across tests. A failed load is kept too: later calls return nullptr
    // without trying again.
    static void *const handle = open_library(CORVFAULT_LIBRARY);
    if (!handle) return nullptr;
    return reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
}

// The offsets (in the list) of the entries that are NULL.
std::set<std::size_t> null_entries(const CK_FUNCTION_LIST &list) {
    std::set<std::size_t> found;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&list);
    // Starts at C_Initialize to step over the version member, then treats the rest of the struct
    // as a run of function pointers of equal size. With 8-byte pointers and normal alignment it
    // visits offsets 8, 16, 24 and so on, the same numbers offsetof gives for the entries.
    for (std::size_t at = offsetof(CK_FUNCTION_LIST, C_Initialize); at + sizeof(void (*)()) <= sizeof list;
         at += sizeof(void (*)())) {
        void (*entry)();
        // Copying the bytes reads the entry as a plain function pointer without accessing the
        // struct through a type it does not have.
        std::memcpy(&entry, bytes + at, sizeof entry);
        if (!entry) found.insert(at);
    }
    return found;
}

std::string label_of(const CK_TOKEN_INFO &info) {
    // The label field is blank-padded and has no terminating zero, so the length must be given.
    std::string label(reinterpret_cast<const char *>(info.label), sizeof info.label);
    // "fault-test" ends at index 9, so everything from 10 on is erased. For an all-blank label
    // find_last_not_of returns npos, which wraps to 0 when 1 is added, and the result is empty.
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

// A newline ends a line rather than starting another: "a\n" gives one line, "a\n\n" gives "a" and
// an empty one, and empty text gives none. MalformedRule counts on this when it asks for exactly
// one line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // With no further newline, end is npos and the length is still huge after the subtraction;
        // substr cuts it to what is left of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Each test gets the module's function list, initializes the module with the
// rules it names and finalizes it afterwards.
class FaultModule : public ::testing::Test {
protected:
    // The token comes first because its setup sets SOFTHSM2_CONF, which SoftHSMv2 needs before it
    // is initialized. Rules are cleared before the list is fetched, so that no missing= rule can
    // leave NULL entries in it. Google Test runs TearDown even after a skip or a fatal failure
    // here, so TearDown must cope with members that still have their initial values.
    void SetUp() override {
        const SoftToken &token = SoftToken::get();
        if (!token.available()) GTEST_SKIP() << "softhsm2-util is not on PATH; install softhsm2";
        ASSERT_TRUE(token.failure().empty()) << token.failure();
        clear_rules();
        get_list_ = module_get_function_list();
        ASSERT_NE(get_list_, nullptr);
        ASSERT_EQ(get_list_(&f_), CKR_OK);
        ASSERT_NE(f_, nullptr);
        ASSERT_NO_FATAL_FAILURE(find_slot());
    }

    void TearDown() override {
        // Covers tests that end, or stop at a failed ASSERT_, while the module is still
        // initialized. Without it the next C_Initialize would meet a module already in use.
        if (initialized_) f_->C_Finalize(nullptr);
        clear_rules();
        // Rebuild the full list for the next test after a missing= rule.
        if (get_list_) get_list_(&f_);
    }

    // Puts the rules in the environment first, since C_Initialize is what reads them. The flag is
    // set only on CKR_OK: after a C_Initialize made to fail by a rule there is nothing for
    // TearDown to finalize. The return value is left to the caller to judge, as some tests expect
    // an error.
    CK_RV initialize(const std::string &rules) {
        set_rules(rules);
        const CK_RV rv = f_->C_Initialize(nullptr);
        if (rv == CKR_OK) initialized_ = true;
        return rv;
    }

    // Lets a test start over with other rules. Clearing the flag keeps TearDown from finalizing
    // twice. A failed ASSERT_ returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The rules stay in the environment until the next initialize or
    // clear_rules.
    void finalize() {
        ASSERT_TRUE(initialized_);
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        initialized_ = false;
    }

    // The usual probe for counted rules: it needs a slot but no session or login, and one call
    // here is exactly one C_GetTokenInfo.
    CK_RV token_info() {
        CK_TOKEN_INFO info;
        return f_->C_GetTokenInfo(slot_, &info);
    }

    // Reports a failure without stopping the test and then returns CK_INVALID_HANDLE. Cases that
    // fault C_OpenSession on purpose call it directly instead, because this helper expects
    // success.
    CK_SESSION_HANDLE open_session() {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        return session;
    }

    CK_RV login(CK_SESSION_HANDLE session, const std::string &pin) {
        // C_Login takes a pointer to non-const characters, hence the writable copy.
        std::string copy = pin;
        return f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
    }

    // A session logged in as the user with a fresh RSA session key for signing.
    void open_signing_session(CK_SESSION_HANDLE &session, CK_OBJECT_HANDLE &key) {
        session = open_session();
        // The private key below has CKA_PRIVATE set, so it can be created only while the user is
        // logged in. Login holds for all of the application's sessions with the token; a caller
        // that is already logged in must log out first, or this C_Login is refused.
        ASSERT_EQ(login(session, kUserPin), CKR_OK);
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // CKA_TOKEN is false in both templates, which makes the keys session objects: they go away
        // with the session and leave nothing behind in the token that all tests share.
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = 1024;
        // The public exponent 65537 as a big-endian number: 1 * 65536 + 0 * 256 + 1.
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_ATTRIBUTE public_template[] = {{CKA_TOKEN, &no, sizeof no},
                                          {CKA_VERIFY, &yes, sizeof yes},
                                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE private_template[] = {{CKA_TOKEN, &no, sizeof no},
                                           {CKA_PRIVATE, &yes, sizeof yes},
                                           {CKA_SENSITIVE, &yes, sizeof yes},
                                           {CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
        ASSERT_EQ(f_->C_GenerateKeyPair(session, &mechanism, public_template, std::size(public_template),
                                        private_template, std::size(private_template), &public_key, &key),
                  CKR_OK);
    }

    // A successful C_Sign ends the signing operation, so this has to run again before the next
    // signature.
    CK_RV sign_init(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        return f_->C_SignInit(session, &mechanism, key);
    }

    CK_RV sign(CK_SESSION_HANDLE session) {
        // sizeof counts the terminating zero too, so 13 bytes are signed. That is well within the
        // 117 bytes CKM_RSA_PKCS can take with a 1024-bit key (128 minus 11 of padding), and the
        // 128-byte signature fits the buffer.
        CK_BYTE data[] = "data to sign";
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return f_->C_Sign(session, data, sizeof data, signature, &length);
    }

    CK_C_GetFunctionList get_list_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    // True from a successful C_Initialize to the matching C_Finalize. Code that calls C_Initialize
    // without the initialize helper has to set it itself, as MalformedRule does.
    bool initialized_ = false;

private:
    // The token's slot, found once through the module without rules; SoftHSMv2
    // keeps a token's slot number across C_Initialize.
    void find_slot() {
        // Shared by all tests of the fixture, so the search runs in the first one alone. If it
        // fails, known stays false and the next test searches again.
        static CK_SLOT_ID found = 0;
        static bool known = false;
        if (!known) {
            ASSERT_EQ(initialize(""), CKR_OK);
            CK_ULONG count = 0;
            // The usual PKCS#11 pair of calls: a null list asks for the count, and the second call
            // fills the list and updates count, which then bounds the loop.
            ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
            std::vector<CK_SLOT_ID> slots(count);
            ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
            for (CK_ULONG i = 0; i < count && !known; ++i) {
                CK_TOKEN_INFO info;
                ASSERT_EQ(f_->C_GetTokenInfo(slots[i], &info), CKR_OK);
                // The slot is picked by label and not by position, because SoftHSMv2 also lists a
                // slot whose token is not initialized yet.
                if (label_of(info) == kLabel) {
                    found = slots[i];
                    known = true;
                }
            }
            // The search must leave the module finalized, since the test that follows initializes
            // it with its own rules.
            ASSERT_NO_FATAL_FAILURE(finalize());
            ASSERT_TRUE(known) << "no token labelled " << kLabel;
        }
        slot_ = found;
    }
};

TEST_F(FaultModule, WithoutRulesEveryCallReachesTheToken) {
    EXPECT_EQ(null_entries(*f_), std::set<std::size_t>{}) << "every entry is offered";
    ASSERT_EQ(initialize(""), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK);
    const CK_SESSION_HANDLE session = open_session();
    // A wrong PIN is a good probe for forwarding: this answer depends on the PIN stored in the
    // token, so it shows that the call and its arguments got there.
    EXPECT_EQ(login(session, "0000"), CKR_PIN_INCORRECT) << "the token's own answer comes back";
    EXPECT_EQ(login(session, kUserPin), CKR_OK);
    // Needed before open_signing_session, which logs in again; the login state is shared between
    // the sessions.
    EXPECT_EQ(f_->C_Logout(session), CKR_OK);

    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_SESSION_HANDLE signing = CK_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(open_signing_session(signing, key));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(sign_init(signing, key), CKR_OK);
        EXPECT_EQ(sign(signing), CKR_OK);
    }
}

// A rule on one function, and the call it should change.
struct PlainRuleCase {
    const char *name;
    const char *rules;
    // Takes the base fixture because PlainRule is declared further down. The session may be
    // CK_INVALID_HANDLE when the case faults C_OpenSession.
    std::function<CK_RV(FaultModule &, CK_SESSION_HANDLE)> call;
    CK_RV expected;
};
// Google Test finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's bytes.
void PrintTo(const PlainRuleCase &c, std::ostream *os) { *os << c.name; }

// The static functions are the calls a case can name. They cast the fixture back to PlainRule
// because protected members of FaultModule are reachable here only through an object of this
// class. The cast holds as long as the test body passes *this, whose class derives from PlainRule.
class PlainRule : public FaultModule, public ::testing::WithParamInterface<PlainRuleCase> {
public:
    static CK_RV login_user(FaultModule &m, CK_SESSION_HANDLE s) {
        return static_cast<PlainRule &>(m).login(s, kUserPin);
    }
    // The token refuses this PIN, so a CKR_OK can only come from the rule; that is how the
    // OkWithoutForwarding case tells an answered call from a forwarded one.
    static CK_RV login_wrong(FaultModule &m, CK_SESSION_HANDLE s) {
        return static_cast<PlainRule &>(m).login(s, "0000");
    }
    static CK_RV token_info_of(FaultModule &m, CK_SESSION_HANDLE) {
        return static_cast<PlainRule &>(m).token_info();
    }
    // Calls C_OpenSession directly, since open_session would record the expected error as a
    // failure.
    static CK_RV open_another(FaultModule &m, CK_SESSION_HANDLE) {
        auto &self = static_cast<PlainRule &>(m);
        CK_SESSION_HANDLE other;
        return self.f_->C_OpenSession(self.slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
    }
    static CK_RV session_info(FaultModule &m, CK_SESSION_HANDLE s) {
        CK_SESSION_INFO info;
        return static_cast<PlainRule &>(m).f_->C_GetSessionInfo(s, &info);
    }
};

TEST_P(PlainRule, EveryCallReturnsTheNamedValue) {
    const PlainRuleCase &c = GetParam();
    ASSERT_EQ(initialize(c.rules), CKR_OK);
    // Not checked: a case may fault C_OpenSession itself.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    // Two rounds show that a rule without a count holds beyond the first call. They also catch a
    // login that was forwarded by mistake, because the token would answer the second one
    // differently.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(c.call(*this, session), c.expected) << "call " << round + 1;
}

// The cases cover a named value, a hexadecimal value with no name in the list, and blanks and
// empty rules around a good one. OtherFunctionsForward faults three functions and calls a fourth,
// which has to reach the token.
INSTANTIATE_TEST_SUITE_P(
    Rules, PlainRule,
    ::testing::Values(
        PlainRuleCase{"LoginLocked", "C_Login=CKR_PIN_LOCKED", PlainRule::login_user, CKR_PIN_LOCKED},
        PlainRuleCase{"HexValue", "C_Login=0x80000123", PlainRule::login_user, 0x80000123UL},
        PlainRuleCase{"OkWithoutForwarding", "C_Login=CKR_OK", PlainRule::login_wrong, CKR_OK},
        PlainRuleCase{"SpacesAndEmptyRules", " ;; C_Login = CKR_PIN_EXPIRED ; ", PlainRule::login_user,
                      CKR_PIN_EXPIRED},
        PlainRuleCase{"OtherFunctionsForward",
                      "C_GetSlotInfo=CKR_DEVICE_ERROR;C_GetMechanismList=CKR_DEVICE_ERROR;C_Sign=0x5",
                      PlainRule::token_info_of, CKR_OK},
        PlainRuleCase{"TokenNotPresent", "C_GetTokenInfo=CKR_TOKEN_NOT_PRESENT", PlainRule::token_info_of,
                      CKR_TOKEN_NOT_PRESENT},
        PlainRuleCase{"OpenSessionFails", "C_OpenSession=CKR_DEVICE_ERROR", PlainRule::open_another,
                      CKR_DEVICE_ERROR},
        PlainRuleCase{"SessionClosed", "C_GetSessionInfo=CKR_SESSION_CLOSED", PlainRule::session_info,
                      CKR_SESSION_CLOSED}),
    [](const ::testing::TestParamInfo<PlainRuleCase> &info) { return std::string(info.param.name); });

// Each return value name a rule can use, against the header's value.
struct ValueCase {
    const char *text;
    CK_RV value;
};
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.text; }

class RuleValue : public FaultModule, public ::testing::WithParamInterface<ValueCase> {};

// C_GetInfo needs no slot, session or login, so the value returned depends on nothing but the
// rule.
TEST_P(RuleValue, ParsesToTheHeaderValue) {
    ASSERT_EQ(initialize(std::string("C_GetInfo=") + GetParam().text), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(f_->C_GetInfo(&info), GetParam().value);
}

// The # operator takes the argument's spelling before it is expanded, so one name yields both the
// text "CKR_PIN_LOCKED" for the rule and the header's number to compare with. The two cannot drift
// apart.
#define VALUE_CASE(name) ValueCase{#name, name}
INSTANTIATE_TEST_SUITE_P(
    Names, RuleValue,
    ::testing::Values(VALUE_CASE(CKR_PIN_LOCKED), VALUE_CASE(CKR_PIN_INCORRECT), VALUE_CASE(CKR_PIN_LEN_RANGE),
                      VALUE_CASE(CKR_PIN_EXPIRED), VALUE_CASE(CKR_DEVICE_REMOVED),
                      VALUE_CASE(CKR_TOKEN_NOT_PRESENT), VALUE_CASE(CKR_SESSION_HANDLE_INVALID),
                      VALUE_CASE(CKR_SESSION_CLOSED), VALUE_CASE(CKR_GENERAL_ERROR), VALUE_CASE(CKR_DEVICE_ERROR),
                      VALUE_CASE(CKR_MECHANISM_INVALID), VALUE_CASE(CKR_FUNCTION_FAILED),
                      VALUE_CASE(CKR_HOST_MEMORY), VALUE_CASE(CKR_USER_NOT_LOGGED_IN),
                      VALUE_CASE(CKR_CRYPTOKI_NOT_INITIALIZED), VALUE_CASE(CKR_VENDOR_DEFINED)),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.text); });
#undef VALUE_CASE

// The prefix and the digits may be in either case, and 0x0 is a valid way to write CKR_OK.
// 0x8000ABCD has the top bit of a 32-bit number set, so it would come back changed if it passed
// through a signed 32-bit type on its way to a wider CK_RV.
INSTANTIATE_TEST_SUITE_P(Hex, RuleValue,
                         ::testing::Values(ValueCase{"0xa4", 0xa4}, ValueCase{"0XA4", 0xa4},
                                           ValueCase{"0x0", CKR_OK}, ValueCase{"0x8000ABCD", 0x8000abcdUL}),
                         [](const ::testing::TestParamInfo<ValueCase> &info) {
                             return "Case" + std::to_string(info.index);
                         });

// Rules that start at the Nth call: the results of consecutive
// C_GetTokenInfo calls.
struct NthCallCase {
    const char *name;
    const char *rules;
    // Element i is the expected answer of call i + 1, and the length sets how many calls are made.
    std::vector<CK_RV> results;
};
void PrintTo(const NthCallCase &c, std::ostream *os) { *os << c.name; }

class NthCall : public FaultModule, public ::testing::WithParamInterface<NthCallCase> {};

TEST_P(NthCall, CallsBeforeNForwardAndFromNOnFail) {
    // C_Initialize also sets the call counts back. This matters because find_slot may already have
    // called C_GetTokenInfo in the same process, and the expected results start at call 1.
    ASSERT_EQ(initialize(GetParam().rules), CKR_OK);
    const std::vector<CK_RV> &expected = GetParam().results;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(token_info(), expected[i]) << "call " << i + 1;
}

// In HighestNWins call 1 matches no rule, calls 2 and 3 match only @2, and from call 4 on both
// match and @4 wins although it is written first. In LaterRuleWinsATie both rules start at call 2
// and the second one decides, so call 2 gives CKR_OK. Rules on C_GetSlotInfo leave C_GetTokenInfo
// alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, NthCall,
    ::testing::Values(
        NthCallCase{"Third", "C_GetTokenInfo@3=CKR_DEVICE_ERROR",
                    {CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR}},
        NthCallCase{"FirstIsPlain", "C_GetTokenInfo@1=CKR_HOST_MEMORY", {CKR_HOST_MEMORY, CKR_HOST_MEMORY}},
        NthCallCase{"HighestNWins", "C_GetTokenInfo@4=CKR_DEVICE_ERROR;C_GetTokenInfo@2=CKR_TOKEN_NOT_PRESENT",
                    {CKR_OK, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR}},
        NthCallCase{"LaterRuleWinsATie", "C_GetTokenInfo@2=CKR_TOKEN_NOT_PRESENT;C_GetTokenInfo@2=CKR_OK",
                    {CKR_OK, CKR_OK}},
        NthCallCase{"OtherFunctionsDoNotCount", "C_GetSlotInfo@2=CKR_DEVICE_ERROR",
                    {CKR_OK, CKR_OK, CKR_OK}}),
    [](const ::testing::TestParamInfo<NthCallCase> &info) { return std::string(info.param.name); });

// The count belongs to C_Sign alone: login, key generation and both C_SignInit calls leave it
// untouched. The first signature is call 1 and is forwarded; the second is call 2 and meets the
// rule, which then stays in force for the third.
TEST_F(FaultModule, SignAtTwoFailsTheSecondSignatureOnly) {
    ASSERT_EQ(initialize("C_Sign@2=CKR_DEVICE_ERROR"), CKR_OK);
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    ASSERT_NO_FATAL_FAILURE(open_signing_session(session, key));
    ASSERT_EQ(sign_init(session, key), CKR_OK);
    EXPECT_EQ(sign(session), CKR_OK);
    ASSERT_EQ(sign_init(session, key), CKR_OK);
    EXPECT_EQ(sign(session), CKR_DEVICE_ERROR);
    // Not forwarded: without the rule the token would answer that no
    // signature was started.
    EXPECT_EQ(sign(session), CKR_DEVICE_ERROR);
}

// A pulled card: from the trigger on, everything that takes a slot or a
// session fails, the rest keeps working.
struct RemovalCase {
    const char *name;
    const char *rules;
    // How many calls of the trigger still succeed before it fires.
    int calls_before;
    // Runs calls_before + 1 times in all, and each run must call the rule's function exactly once
    // or the count goes wrong.
    std::function<CK_RV(FaultModule &, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> trigger;
};
void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.name; }

class RemovedAfter : public FaultModule, public ::testing::WithParamInterface<RemovalCase> {
public:
    static CK_RV token_info_of(FaultModule &m, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
        return static_cast<RemovedAfter &>(m).token_info();
    }
    // The C_SignInit before the trigger is still forwarded, since the card is gone only from the
    // C_Sign call on. If starting fails, its code is returned, so the test shows that answer
    // rather than a misleading one from C_Sign.
    static CK_RV sign_with(FaultModule &m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        auto &self = static_cast<RemovedAfter &>(m);
        const CK_RV started = self.sign_init(s, key);
        return started != CKR_OK ? started : self.sign(s);
    }
    static CK_RV random(FaultModule &m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
        CK_BYTE bytes[8];
        return static_cast<RemovedAfter &>(m).f_->C_GenerateRandom(s, bytes, sizeof bytes);
    }
};

TEST_P(RemovedAfter, EverySlotAndSessionCallFailsUntilTheNextInitialize) {
    const RemovalCase &c = GetParam();
    ASSERT_EQ(initialize(c.rules), CKR_OK);
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    // This setup must not call any function used as a trigger, or the card would be gone too
    // early. It uses C_OpenSession, C_Login and C_GenerateKeyPair, none of which is named by a
    // case.
    ASSERT_NO_FATAL_FAILURE(open_signing_session(session, key));
    for (int i = 0; i < c.calls_before; ++i) ASSERT_EQ(c.trigger(*this, session, key), CKR_OK);
    EXPECT_EQ(c.trigger(*this, session, key), CKR_DEVICE_REMOVED) << "the trigger call itself";

    // From here on the handles are real ones from before the removal, so CKR_DEVICE_REMOVED cannot
    // be confused with an answer about a bad handle. The calls mix functions that take a slot with
    // functions that take a session, and none but the trigger is named in the rule.
    EXPECT_EQ(token_info(), CKR_DEVICE_REMOVED);
    CK_SLOT_INFO slot_info;
    EXPECT_EQ(f_->C_GetSlotInfo(slot_, &slot_info), CKR_DEVICE_REMOVED);
    CK_SESSION_HANDLE other;
    EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_DEVICE_REMOVED);
    EXPECT_EQ(sign_init(session, key), CKR_DEVICE_REMOVED);
    EXPECT_EQ(sign(session), CKR_DEVICE_REMOVED);
    CK_SESSION_INFO session_info;
    EXPECT_EQ(f_->C_GetSessionInfo(session, &session_info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(f_->C_CloseSession(session), CKR_DEVICE_REMOVED);

    // C_GetInfo takes neither a slot nor a session, and C_GetSlotList only asks which slots exist,
    // so both go on working. C_Finalize must work as well, or the test could not start over.
    CK_INFO info;
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);

    ASSERT_NO_FATAL_FAILURE(finalize());
    // Empty rules end the removal: the same slot answers again without reloading the library.
    ASSERT_EQ(initialize(""), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK) << "C_Initialize brings the card back";
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, RemovedAfter,
    ::testing::Values(RemovalCase{"SecondTokenInfo", "removed-after=C_GetTokenInfo@2", 1,
                                  RemovedAfter::token_info_of},
                      RemovalCase{"FirstSignature", "removed-after=C_Sign@1", 0, RemovedAfter::sign_with},
                      RemovalCase{"WithoutCount", "removed-after=C_GetTokenInfo", 0, RemovedAfter::token_info_of},
                      RemovalCase{"ThirdRandom", "removed-after=C_GenerateRandom@3", 2,
                                  RemovedAfter::random}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

// The rule answers in place of the token, so the target never sees C_Initialize. The other entries
// still forward, which is why C_GetSlotList can show the target's state. initialized_ stays false
// until the second, successful attempt.
TEST_F(FaultModule, InitializeRuleLeavesTheTargetUninitialized) {
    EXPECT_EQ(initialize("C_Initialize=CKR_GENERAL_ERROR"), CKR_GENERAL_ERROR);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED)
        << "the token's answer: it was never initialized";
    // The next C_Initialize reads the rules again.
    ASSERT_EQ(initialize(""), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK);
}

TEST_F(FaultModule, InitializeReadsTheRulesAgainAndResetsTheCounters) {
    ASSERT_EQ(initialize("C_Login=CKR_PIN_LOCKED;C_GetTokenInfo@2=CKR_DEVICE_ERROR"), CKR_OK);
    EXPECT_EQ(login(open_session(), kUserPin), CKR_PIN_LOCKED);
    // Call 1, so it is forwarded and the count stands at 1. If the count outlived C_Finalize, the
    // first call after the next C_Initialize would be number 2 and fail; below it succeeds, and
    // the one after it fails.
    EXPECT_EQ(token_info(), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(finalize());

    // Same rules: the C_GetTokenInfo count starts again from 1.
    ASSERT_EQ(initialize("C_Login=CKR_PIN_LOCKED;C_GetTokenInfo@2=CKR_DEVICE_ERROR"), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK);
    EXPECT_EQ(token_info(), CKR_DEVICE_ERROR);
    ASSERT_NO_FATAL_FAILURE(finalize());

    // Other rules: the old ones are gone.
    ASSERT_EQ(initialize("C_Logout=CKR_SESSION_HANDLE_INVALID"), CKR_OK);
    // Both functions that had rules before are called again, C_GetTokenInfo twice, so that a
    // leftover rule starting at call 2 would show.
    const CK_SESSION_HANDLE session = open_session();
    EXPECT_EQ(login(session, kUserPin), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK);
    EXPECT_EQ(token_info(), CKR_OK);
    EXPECT_EQ(f_->C_Logout(session), CKR_SESSION_HANDLE_INVALID);
}

// missing= leaves entries of the list NULL, and only those.
struct MissingCase {
    const char *name;
    const char *rules;
    // Byte offsets into CK_FUNCTION_LIST, the same unit null_entries returns.
    std::vector<std::size_t> null;
};
void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class Missing : public FaultModule, public ::testing::WithParamInterface<MissingCase> {};

// missing= is read by C_GetFunctionList, so the module is not initialized at all here. The sets
// are compared whole: an entry that is NULL without being named fails the test just like a named
// one that is not. TearDown then rebuilds the full list and, with initialized_ false, does not
// touch C_Finalize.
TEST_P(Missing, LeavesExactlyTheNamedEntriesNull) {
    set_rules(GetParam().rules);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(get_list_(&list), CKR_OK);
    const std::vector<std::size_t> &null = GetParam().null;
    EXPECT_EQ(null_entries(*list), std::set<std::size_t>(null.begin(), null.end()));
}

// WithSpacesAmongOtherRules names C_Login in a value rule too, and its entry still has to be NULL.
// TwoRulesAddUp shows that a second missing= adds to the first instead of replacing it. It also
// removes the C_GetFunctionList entry from the list, while the exported function of that name is
// what handed out the list.
INSTANTIATE_TEST_SUITE_P(
    Rules, Missing,
    ::testing::Values(
        MissingCase{"Sign", "missing=C_Sign", {offsetof(CK_FUNCTION_LIST, C_Sign)}},
        MissingCase{"SignAndDecrypt",
                    "missing=C_Sign,C_Decrypt",
                    {offsetof(CK_FUNCTION_LIST, C_Sign), offsetof(CK_FUNCTION_LIST, C_Decrypt)}},
        MissingCase{"WithSpacesAmongOtherRules",
                    "C_Login=CKR_PIN_LOCKED; missing = C_Login , C_WaitForSlotEvent ;C_Sign@2=0x5",
                    {offsetof(CK_FUNCTION_LIST, C_Login), offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent)}},
        MissingCase{"TwoRulesAddUp",
                    "missing=C_Initialize;missing=C_GetFunctionList",
                    {offsetof(CK_FUNCTION_LIST, C_Initialize), offsetof(CK_FUNCTION_LIST, C_GetFunctionList)}}),
    [](const ::testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

// refuse-public= refuses public objects of the named classes at
// C_CreateObject; private ones and other classes reach the token.
TEST_F(FaultModule, RefusePublicRefusesOnlyPublicObjectsOfTheNamedClasses) {
    ASSERT_EQ(initialize("refuse-public=CKO_DATA"), CKR_OK);
    const CK_SESSION_HANDLE session = open_session();
    // The CKA_PRIVATE object created below needs a logged-in user; the public ones would not.
    ASSERT_EQ(login(session, kUserPin), CKR_OK);
    // The attributes hold pointers to the parameters and locals of this lambda, which is enough
    // because C_CreateObject is called before they go out of scope.
    const auto create = [&](CK_OBJECT_CLASS object_class, CK_BBOOL is_private) {
        CK_BBOOL no = CK_FALSE;
        CK_BYTE value[] = {1, 2, 3};
        CK_BYTE subject[] = {0x30, 0x00};
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &object_class, sizeof object_class},
                                                {CKA_TOKEN, &no, sizeof no},
                                                {CKA_PRIVATE, &is_private, sizeof is_private},
                                                {CKA_VALUE, value, sizeof value}};
        // An X.509 certificate object needs a type and a subject, and a data object has neither
        // attribute. The subject bytes 0x30 0x00 are an empty DER SEQUENCE, that is, a name
        // without parts.
        if (object_class == CKO_CERTIFICATE) {
            attributes.push_back({CKA_CERTIFICATE_TYPE, &type, sizeof type});
            attributes.push_back({CKA_SUBJECT, subject, sizeof subject});
        }
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        return f_->C_CreateObject(session, attributes.data(), attributes.size(), &object);
    };
    // Three steps around one rule: the named class and public is refused; the same class but
    // private passes; public but of a class not named passes as well.
    EXPECT_EQ(create(CKO_DATA, CK_FALSE), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(create(CKO_DATA, CK_TRUE), CKR_OK);
    EXPECT_EQ(create(CKO_CERTIFICATE, CK_FALSE), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(finalize());
    ASSERT_EQ(initialize("refuse-public=CKO_DATA,CKO_CERTIFICATE"), CKR_OK);
    const CK_SESSION_HANDLE again = open_session();
    ASSERT_EQ(login(again, kUserPin), CKR_OK);
    // The lambda above is bound to the session from before C_Finalize, which no longer exists, so
    // this one uses the new session. The same kind of public certificate was accepted a moment
    // ago; the longer class list makes the difference.
    const auto create_certificate = [&] {
        CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
        CK_BBOOL no = CK_FALSE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BYTE value[] = {1}, subject[] = {0x30, 0x00};
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &object_class, sizeof object_class},
                                     {CKA_TOKEN, &no, sizeof no},
                                     {CKA_PRIVATE, &no, sizeof no},
                                     {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                     {CKA_SUBJECT, subject, sizeof subject},
                                     {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        return f_->C_CreateObject(again, attributes, std::size(attributes), &object);
    };
    EXPECT_EQ(create_certificate(), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(FaultModule, KeySizesRewritesEveryMechanismsRange) {
    ASSERT_EQ(initialize("key-sizes=1024-2048"), CKR_OK);
    for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_RSA_PKCS_KEY_PAIR_GEN}) {
        // Zeroed first, so nonzero flags below must have been filled in by the call: the rule
        // replaces the two sizes and keeps the rest of the token's answer.
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(f_->C_GetMechanismInfo(slot_, mechanism, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, 1024u);
        EXPECT_EQ(info.ulMaxKeySize, 2048u);
        EXPECT_NE(info.flags, 0u) << "the token's own flags stay";
    }
    CK_MECHANISM_INFO info{};
    // The rule must not turn an error into a success: for an unknown mechanism the token's refusal
    // is passed on.
    EXPECT_EQ(f_->C_GetMechanismInfo(slot_, 0x7fffffffUL, &info), CKR_MECHANISM_INVALID)
        << "a mechanism the token lacks stays absent";
}

// after: forwards the call, so what it makes stays, and answers the code.
TEST_F(FaultModule, AfterRuleForwardsThenAnswersTheCode) {
    ASSERT_EQ(initialize("C_CreateObject@2=after:CKR_DEVICE_ERROR"), CKR_OK);
    const CK_SESSION_HANDLE session = open_session();
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    // A string and not a literal, because the attribute needs a pointer to writable memory. The
    // label is also what the search below uses to find both objects.
    std::string label = "after-rule";
    // Public session objects, so no login is needed and they vanish with the session.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data_class, sizeof data_class},
                                 {CKA_TOKEN, &no, sizeof no},
                                 {CKA_PRIVATE, &no, sizeof no},
                                 {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_CreateObject(session, attributes, std::size(attributes), &object), CKR_OK);
    // Call 2 meets the rule. Unlike a rule without after:, the call still reaches the token, so
    // the caller sees an error although the object exists; the search below counts it.
    EXPECT_EQ(f_->C_CreateObject(session, attributes, std::size(attributes), &object), CKR_DEVICE_ERROR);
    CK_ATTRIBUTE match[] = {{CKA_LABEL, label.data(), label.size()}};
    ASSERT_EQ(f_->C_FindObjectsInit(session, match, 1), CKR_OK);
    // Room for more than the two objects expected, so a third match would show in count instead of
    // being cut off.
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_FindObjects(session, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 2u) << "the second object was made all the same";
    f_->C_FindObjectsFinal(session);
}

// This rule takes effect in C_GetFunctionList, so setting the environment is enough and nothing is
// initialized. On failure the caller's pointer is left as it was. A null argument is answered with
// CKR_ARGUMENTS_BAD even while the rule is in force, so that check comes before the rule.
TEST_F(FaultModule, GetFunctionListRuleFailsLoading) {
    set_rules("C_GetFunctionList=CKR_HOST_MEMORY");
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(get_list_(&list), CKR_HOST_MEMORY);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(get_list_(nullptr), CKR_ARGUMENTS_BAD);
}

// A malformed rule is ignored with one line on stderr, printed by the entry
// point that would use it; the good rule next to it still works.
enum class Reader { get_function_list, initialize };

struct MalformedCase {
    const char *bad;
    // The entry point expected to print the line: get_function_list for missing= and
    // C_GetFunctionList= rules, initialize for the others.
    Reader reported_by;
};
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.bad; }

class MalformedRule : public FaultModule, public ::testing::WithParamInterface<MalformedCase> {};

// Calls both entry points by hand instead of using initialize, because the stderr output of each
// has to be captured apart. Every capture is closed before the next assertion, so a failing
// ASSERT_ neither leaves it open nor loses its own message.
TEST_P(MalformedRule, IsIgnoredWithOneLineOnStderr) {
    const MalformedCase &c = GetParam();
    set_rules(std::string(c.bad) + ";C_GetTokenInfo=CKR_DEVICE_ERROR");
    CK_FUNCTION_LIST_PTR list = nullptr;
    ::testing::internal::CaptureStderr();
    const CK_RV listed = get_list_(&list);
    const std::string listing_output = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(listed, CKR_OK);
    // A missing= rule with one bad name is dropped whole: with "missing=C_Sign,C_NoSuchFunction"
    // the C_Sign entry is still offered.
    EXPECT_EQ(null_entries(*list), std::set<std::size_t>{});

    ::testing::internal::CaptureStderr();
    const CK_RV initialized = list->C_Initialize(nullptr);
    const std::string init_output = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(initialized, CKR_OK);
    // C_Initialize was called without the helper, so the flag has to be set here for TearDown to
    // finalize.
    initialized_ = true;

    const std::string &reported = c.reported_by == Reader::initialize ? init_output : listing_output;
    // The other entry point must print nothing; otherwise a user would see the same rule reported
    // twice.
    const std::string &silent = c.reported_by == Reader::initialize ? listing_output : init_output;
    const std::vector<std::string> lines = lines_of(reported);
    ASSERT_EQ(lines.size(), 1u) << reported;
    // rfind with position 0 can match only at the very start, so 0 means the line begins with this
    // text.
    EXPECT_EQ(lines[0].rfind("corvfault: ignoring rule", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.bad), std::string::npos) << lines[0];
    EXPECT_EQ(silent, "");

    EXPECT_EQ(token_info(), CKR_DEVICE_ERROR) << "the good rule applies";
    const CK_SESSION_HANDLE session = open_session();
    // Most of the bad rules name C_Login, so a login that succeeds shows that no part of them was
    // applied.
    EXPECT_EQ(login(session, kUserPin), CKR_OK) << "the bad rule does not";
    CK_BYTE bytes[4];
    EXPECT_EQ(f_->C_GenerateRandom(session, bytes, sizeof bytes), CKR_OK);
}

// The groups are bad values, bad or missing function names, bad counts and bad arguments of the
// special rules. Function names are case-sensitive. 0x1234567890abcdef01 has 18 hexadecimal
// digits, or 72 bits, and the long count has 23 decimal digits; neither fits in 64 bits, and both
// must be refused rather than cut down. A range such as 2048-1024, with its ends swapped, is
// refused too.
INSTANTIATE_TEST_SUITE_P(
    Rules, MalformedRule,
    ::testing::Values(MalformedCase{"C_Login=CKR_NO_SUCH_VALUE", Reader::initialize},
                      MalformedCase{"C_Login=pin-locked", Reader::initialize},
                      MalformedCase{"C_Login=", Reader::initialize},
                      MalformedCase{"C_Login=0x", Reader::initialize},
                      MalformedCase{"C_Login=0xa4z", Reader::initialize},
                      MalformedCase{"C_Login=0x1234567890abcdef01", Reader::initialize},
                      MalformedCase{"C_Login=CKR_PIN_LOCKED=CKR_OK", Reader::initialize},
                      MalformedCase{"C_Login", Reader::initialize},
                      MalformedCase{"=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_NoSuchFunction=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"c_login=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_Login@0=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_Login@two=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_Login@=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_Login@-1=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"C_Login@99999999999999999999999=CKR_PIN_LOCKED", Reader::initialize},
                      MalformedCase{"removed-after=C_NoSuchFunction@1", Reader::initialize},
                      MalformedCase{"removed-after=C_Login@0", Reader::initialize},
                      MalformedCase{"removed-after=", Reader::initialize},
                      MalformedCase{"refuse-public=CKO_SECRET_KEY", Reader::initialize},
                      MalformedCase{"refuse-public=", Reader::initialize},
                      MalformedCase{"key-sizes=1024", Reader::initialize},
                      MalformedCase{"key-sizes=2048-1024", Reader::initialize},
                      MalformedCase{"key-sizes=a-b", Reader::initialize},
                      MalformedCase{"C_Login=after:", Reader::initialize},
                      MalformedCase{"C_Login=after:CKR_NOPE", Reader::initialize},
                      MalformedCase{"missing=C_Sign,C_NoSuchFunction", Reader::get_function_list},
                      MalformedCase{"missing=C_Sign,,C_Decrypt", Reader::get_function_list},
                      MalformedCase{"missing=", Reader::get_function_list},
                      MalformedCase{"C_GetFunctionList=CKR_NOPE", Reader::get_function_list}));

// What the libraries export: corvfault only C_GetFunctionList, corvnotp11 no
// PKCS#11 entry point at all. Needs no token.
struct ExportCase {
    const char *name;
    const char *library;
    const char *symbol;
    bool exported;
};
void PrintTo(const ExportCase &c, std::ostream *os) { *os << c.library << " " << c.symbol; }

class Exports : public ::testing::TestWithParam<ExportCase> {};

// dlsym on a handle searches the library's dependencies as well, so the cases that expect no
// symbol also require that nothing the library links to exports it. The dlclose gives back just
// the reference taken here; if the fixture loaded the fault module before, its own handle keeps it
// in memory.
TEST_P(Exports, OnlyTheEntryPointIsVisible) {
    void *handle = open_library(GetParam().library);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(::dlsym(handle, GetParam().symbol) != nullptr, GetParam().exported) << GetParam().symbol;
    ::dlclose(handle);
}

// The entry points and the internal fault_C_Sign are reachable through the function list but not
// by name. The corvnotp11_marker case is the control: finding it shows that lookups in that
// library work, so the missing C_GetFunctionList really is absent.
INSTANTIATE_TEST_SUITE_P(
    Symbols, Exports,
    ::testing::Values(ExportCase{"FaultGetFunctionList", CORVFAULT_LIBRARY, "C_GetFunctionList", true},
                      ExportCase{"FaultInitialize", CORVFAULT_LIBRARY, "C_Initialize", false},
                      ExportCase{"FaultSign", CORVFAULT_LIBRARY, "C_Sign", false},
                      ExportCase{"FaultForwarder", CORVFAULT_LIBRARY, "fault_C_Sign", false},
                      ExportCase{"NotP11GetFunctionList", CORVNOTP11_LIBRARY, "C_GetFunctionList", false},
                      ExportCase{"NotP11Marker", CORVNOTP11_LIBRARY, "corvnotp11_marker", true}),
    [](const ::testing::TestParamInfo<ExportCase> &info) { return std::string(info.param.name); });

// A target module that cannot be used: C_GetFunctionList fails with a line
// on stderr naming it. Each case runs in a fresh process, since the target
// is loaded only once per process.
struct TargetCase {
    const char *name;
    const char *target;
    // A regular expression searched for in the child's stderr, not a fixed string.
    const char *message;
};
void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class BadTargetDeathTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BadTargetDeathTest, GetFunctionListFailsAndSaysWhy) {
    // In this style the child starts the test program anew and runs just this test, so it has not
    // loaded any target yet. A plain fork would inherit whatever the parent had already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TargetCase &c = GetParam();
    // The block runs in the child, where the exit status carries the result: 2 if the fault module
    // itself cannot be loaded, 1 if the answer is wrong or list was set, 0 if all is as expected.
    // The target variable is set before the library is opened. _Exit leaves at once, without
    // running exit handlers or static destructors.
    EXPECT_EXIT(
        {
            ::setenv("CORVFAULT_TARGET", c.target, 1);
            void *handle = ::dlopen(CORVFAULT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!handle) std::_Exit(2);
            auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
            CK_FUNCTION_LIST_PTR list = nullptr;
            std::_Exit(get_list && get_list(&list) == CKR_GENERAL_ERROR && !list ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.message);
}

// NotPkcs11 names a library that does load but lacks the entry point, so it gets past the first
// failure and reaches the second message. Its path depends on the build, hence the .* in the
// pattern.
INSTANTIATE_TEST_SUITE_P(
    Targets, BadTargetDeathTest,
    ::testing::Values(TargetCase{"NoSuchFile", "/nonexistent/libnothing.so",
                                 "corvfault: cannot load target module /nonexistent/libnothing.so"},
                      TargetCase{"NotPkcs11", CORVNOTP11_LIBRARY, "corvfault: target module .* has no C_GetFunctionList"}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

}  // namespace
