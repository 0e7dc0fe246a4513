// What a core file of a host program shows of the DISK device: none of the
// private-key numbers (p, q, d, dP, dQ, qInv of each key pair, in either
// byte order) and not the access code, neither while the device is unlocked
// and its keys have been used nor after D_RET and CL_DEV. The host keeps its
// own dumpability; the cores are taken with gdb's gcore, which leaves out the
// pages the secure heap marks as not to be dumped, as the kernel does.
// The test reads the keys' numbers with OpenSSL's RSA object.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvsec.h"
#include "store/disk_device.h"
#include "support/test_store.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Code;
using corvsec::store::Profile;
using Bytes = std::vector<std::uint8_t>;

constexpr const char *kGcore = "/usr/bin/gcore";

// One value a core must not hold, under the name a failure shows.
struct Needle {
    std::string name;
    Bytes bytes;
};

// ---- The host: a child that drives the device through the interface -------------

// Commands the host reads from its pipe; it answers each with one status byte.
enum Command : char { kUnlockAndUse = 'u', kRelease = 'r', kQuit = 'q' };

bool read_exactly(int fd, void *data, std::size_t size) {
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The handle of the device the host opened.
std::int32_t host_handle = 0;

// Opens the device, presents the code read from the pipe (wiped once
// presented), and uses every private key in every way the device uses one.
std::uint8_t unlock_and_use(int commands) {
    std::uint8_t status = 0xee;
    std::int32_t tries = 0, length = 0;
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    OP_DEV(&status, 4, "DISK", &host_handle, context.data());
    if (status != CORVSEC_OK) return status;
    std::uint8_t code_length = 0;
    char code[CORVSEC_MAX_CODE_LENGTH];
    if (!read_exactly(commands, &code_length, 1) || !read_exactly(commands, code, code_length)) return 0xfe;
    V_CODE(&status, code_length, code, &tries);
    corvsec::wipe(code, sizeof code);
    if (status != CORVSEC_OK) return status;
    std::array<std::uint8_t, CORVSEC_MAX_ACCREDITATION_SIZE> accreditation{};
    std::array<std::uint8_t, CORVSEC_MAX_ENVELOPE_SIZE> envelope{}, out{};
    std::array<std::uint8_t, 16> key{};
    Bytes data(300, 0x3c);
    for (std::int32_t number = 0; number < 3; ++number) {
        // Short data is signed with recovery, longer with PSS.
        for (std::int32_t size : {16, 300}) {
            D_SIGN(&status, number, size, data.data(), &length, out.data());
            if (status != CORVSEC_OK) return status;
        }
        D_AUTH(&status, number, 20, data.data(), &length, out.data());
        if (status != CORVSEC_OK) return status;
        L_ACCR(&status, number, &length, accreditation.data());
        if (status != CORVSEC_OK) return status;
        // The key's public-key field follows the accreditation's 37-byte head.
        const std::int32_t field = length == 168 ? 66 : 132;
        D_K2_2(&status, field, accreditation.data() + 37, CORVSEC_CIPHER_DES, 8, 8, key.data(), &length,
               envelope.data());
        if (status != CORVSEC_OK) return status;
        A_K2(&status, number, length, envelope.data(), &length, out.data());
        if (status != CORVSEC_OK) return status;
    }
    return CORVSEC_OK;
}

std::uint8_t release() {
    std::uint8_t status = 0xee;
    D_RET(&status);
    if (status != CORVSEC_OK) return status;
    CL_DEV(&status, &host_handle);
    return status;
}

[[noreturn]] void host(int commands, int answers) {
    // gdb runs beside the host, not above it: let it attach where Yama asks.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    char command = 0;
    while (read_exactly(commands, &command, 1) && command != kQuit) {
        const std::uint8_t status = command == kUnlockAndUse ? unlock_and_use(commands)
                                    : command == kRelease    ? release()
                                                             : 0xff;
        if (::write(answers, &status, 1) != 1) break;
    }
    ::_exit(0);
}

// ---- Needles: the store's private numbers and the code -----------------------------

void add_number(std::vector<Needle> &needles, const std::string &name, const BIGNUM *number) {
    const int size = BN_num_bytes(number);
    Bytes big(static_cast<std::size_t>(size)), little(static_cast<std::size_t>(size));
    BN_bn2bin(number, big.data());
    BN_bn2lebinpad(number, little.data(), size);
    needles.push_back({name + " (big-endian)", std::move(big)});
    needles.push_back({name + " (little-endian)", std::move(little)});
}

// The private numbers of key pairs 0, 1 and 2, read from the store with its
// code; `modulus` gets key 0's modulus, which the host holds in the clear.
std::vector<Needle> private_numbers(const fs::path &store, const std::string &code, Needle &modulus) {
    std::vector<Needle> needles;
    std::unique_ptr<corvsec::store::DiskDevice> opened;
    EXPECT_EQ(corvsec::store::DiskDevice::open(store, opened), Code::ok);
    if (!opened) return needles;
    EXPECT_EQ(opened->present_code(corvsec::support::view(code)), Code::ok);
    for (int pair = 0; pair < 3; ++pair) {
        const corvsec::crypto::RsaKey *key = nullptr;
        corvsec::SecretBytes der;
        EXPECT_EQ(opened->private_key(pair, key), Code::ok);
        if (key == nullptr || key->private_der(der) != Code::ok) continue;
        const unsigned char *at = der.data();
        RSA *rsa = d2i_RSAPrivateKey(nullptr, &at, static_cast<long>(der.size()));
        EXPECT_NE(rsa, nullptr);
        if (rsa == nullptr) continue;
        const std::string prefix = "key " + std::to_string(pair) + " ";
        if (pair == 0) {
            std::vector<Needle> n;
            add_number(n, prefix + "n", RSA_get0_n(rsa));
            modulus = n.front();
        }
        add_number(needles, prefix + "p", RSA_get0_p(rsa));
        add_number(needles, prefix + "q", RSA_get0_q(rsa));
        add_number(needles, prefix + "d", RSA_get0_d(rsa));
        add_number(needles, prefix + "dP", RSA_get0_dmp1(rsa));
        add_number(needles, prefix + "dQ", RSA_get0_dmq1(rsa));
        add_number(needles, prefix + "qInv", RSA_get0_iqmp(rsa));
        RSA_free(rsa);
    }
    return needles;
}

// A code made at run time, so that no copy of it lies in the program's image.
std::string fresh_code() {
    std::random_device random;
    std::string code = "core-";
    for (int i = 0; i < 20; ++i) code += static_cast<char>('a' + random() % 26);
    return code;
}

// The names of the needles found in the core file at `path`.
std::vector<std::string> found_in(const fs::path &path, const std::vector<Needle> &needles) {
    const Bytes core = corvsec::support::read_bytes(path);
    EXPECT_FALSE(core.empty()) << path;
    std::vector<std::string> found;
    for (const Needle &needle : needles)
        if (std::search(core.begin(), core.end(), std::boyer_moore_horspool_searcher(needle.bytes.begin(),
                                                                                     needle.bytes.end())) !=
            core.end())
            found.push_back(needle.name);
    return found;
}

class CoreFile : public ::testing::TestWithParam<Profile> {
protected:
    void SetUp() override {
        if (!corvsec::secrets_use_secure_heap()) GTEST_SKIP() << "secrets stay on the sanitizer's heap";
        if (::access(kGcore, X_OK) != 0) GTEST_SKIP() << "gdb's gcore is not installed: no core can be taken";
        fs::create_directories(folder_.path() / "drives");
        store_ = folder_.path() / "store";
        corvsec::support::point_library_at(environment_, folder_.path() / "drives", store_);
        // The host is made before any key or code exists in this process, so
        // that nothing of them reaches it but through the interface.
        int commands[2], answers[2];
        ASSERT_EQ(::pipe(commands), 0);
        ASSERT_EQ(::pipe(answers), 0);
        host_ = ::fork();
        ASSERT_GE(host_, 0);
        if (host_ == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            host(commands[0], answers[1]);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    void TearDown() override {
        if (host_ <= 0) return;
        send(std::string(1, kQuit));
        ::close(commands_);
        ::close(answers_);
        int status = 0;
        ::waitpid(host_, &status, 0);
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(::write(commands_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int answer() {
        std::uint8_t status = 0xee;
        return read_exactly(answers_, &status, 1) ? status : -1;
    }

    // A core of the host as it stands, at `name` in the test's folder; empty
    // (the test skipped) when gcore cannot attach here.
    fs::path take_core(const std::string &name) {
        const fs::path prefix = folder_.path() / name;
        const corvsec::support::ProgramRun run = corvsec::support::run_program(
            kGcore, {"-o", prefix.string(), std::to_string(host_)}, {"PATH=/usr/bin:/bin"}, "");
        const fs::path core = prefix.string() + "." + std::to_string(host_);
        if (run.status != 0 || !fs::exists(core)) return {};
        return core;
    }

    corvsec::support::TempFolder folder_{"corvsec_core_file"};
    corvsec::support::ScopedEnvironment environment_;
    fs::path store_;
    pid_t host_ = -1;
    int commands_ = -1, answers_ = -1;
};

TEST_P(CoreFile, HoldsNoPrivateNumberNorCodeUnlockedOrClosed) {
    const std::string code = fresh_code();
    ASSERT_EQ(corvsec::store::create_store(corvsec::support::test_store_options(
                  store_, folder_.path() / "escrow.pem", GetParam(), code, fresh_code())),
              Code::ok);

    send(std::string(1, kUnlockAndUse) + static_cast<char>(code.size()) + code);
    ASSERT_EQ(answer(), CORVSEC_OK);
    const fs::path unlocked = take_core("unlocked");
    if (unlocked.empty()) GTEST_SKIP() << "gcore cannot attach to a child process here (ptrace not permitted)";
    send(std::string(1, kRelease));
    ASSERT_EQ(answer(), CORVSEC_OK);
    const fs::path closed = take_core("closed");
    ASSERT_FALSE(closed.empty());

    Needle modulus;
    std::vector<Needle> needles = private_numbers(store_, code, modulus);
    ASSERT_EQ(needles.size(), 3u * 6u * 2u);
    // The scan sees the host's ordinary memory: the public modulus is there.
    EXPECT_EQ(found_in(unlocked, {modulus}), std::vector<std::string>{modulus.name});
    needles.push_back({"the access code", corvsec::support::bytes_of(code)});
    EXPECT_EQ(found_in(unlocked, needles), std::vector<std::string>{}) << "in the core of the unlocked device";
    EXPECT_EQ(found_in(closed, needles), std::vector<std::string>{}) << "in the core after D_RET and CL_DEV";
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, CoreFile, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const auto &info) { return info.param == Profile::short_key ? "Short" : "Long"; });

}  // namespace
