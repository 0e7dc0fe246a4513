// File operands through the C interface: none reaches the key store, its
// escrow key files or the devices file, by any road; drive texts never pass a
// symbolic link; a path text is its first name_length bytes and nothing more.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/code.h"
#include "corvsec.h"
#include "crypto/des.h"
#include "store/store_layout.h"
#include "support/random_killer.h"
#include "support/test_store.h"
#include "support/vectors.h"

namespace {

namespace fs = std::filesystem;
using corvsec::Bytes;
using corvsec::Code;
using corvsec::support::read_bytes;
using corvsec::support::write_text;

int code(Code c) { return static_cast<int>(c); }

// A DES key, then its IV.
const Bytes kKey = corvsec::support::unhex(corvsec::support::vectors::kDesKeyAndIv);

// A descriptor side: a path text (file) or a buffer (memory).
struct Side {
    std::int32_t name_length;
    std::int32_t location;
    const void *address;
    static Side file(const std::string &text) {
        return {static_cast<std::int32_t>(text.size()), CORVSEC_LOCATION_FILE, text.c_str()};
    }
    static Side memory(const void *buffer) { return {0, CORVSEC_LOCATION_MEMORY, buffer}; }
};

int cipher(bool encrypt, std::int32_t in_length, Side in, Side out, std::int32_t *length = nullptr) {
    std::uint8_t status = 0xee;
    std::int32_t out_length = 0;
    (encrypt ? &D_CHIF : &D_DECHIF)(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, CORVSEC_IV_LENGTH,
                                     kKey.data(), in_length, in.name_length, in.location, in.address, &out_length,
                                     out.name_length, out.location, const_cast<void *>(out.address));
    if (length != nullptr) *length = out_length;
    return status;
}

int seal(Side in) {
    std::uint8_t status = 0xee;
    std::int32_t length = 0;
    std::array<std::uint8_t, CORVSEC_SEAL_SIZE> out{};
    D_SCEL(&status, CORVSEC_CIPHER_DES, CORVSEC_CIPHER_MODE, 8, CORVSEC_IV_LENGTH, kKey.data(), 0, in.name_length,
           in.location, in.address, &length, out.data());
    return status;
}

// D_HASH_INIT, D_HASH or D_HASH_END over the input; the state is started
// first for the latter two. `state` receives the digest state.
int hash(int step, Side in, std::array<std::uint8_t, CORVSEC_SHA1_STATE_SIZE> &state) {
    std::uint8_t status = 0xee;
    static const std::uint8_t nothing = 0;
    if (step > 0) {
        D_HASH_INIT(&status, state.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 0, 0, CORVSEC_LOCATION_MEMORY,
                    &nothing);
        if (status != 0) return 100 + status;
    }
    auto *operation = step == 0 ? &D_HASH_INIT : step == 1 ? &D_HASH : &D_HASH_END;
    operation(&status, state.data(), CORVSEC_HASH_SHA1, CORVSEC_HASH_MODE, 0, in.name_length, in.location,
              in.address);
    return status;
}

int hash_step(int step, Side in) {
    std::array<std::uint8_t, CORVSEC_SHA1_STATE_SIZE> state{};
    return hash(step, in, state);
}

// A real store, its escrow key beside it, a devices file and a drives folder,
// all named by the environment as a caller would have them.
class ApiFiles : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(root_ / "other.escrow.pem", "another store's escrow key");
        write_text(root_ / "devices.conf", "# no devices\n");
        // Files every reader takes, D_DECHIF included: a DES ciphertext.
        const std::string plain(100, 'p');
        std::vector<std::uint8_t> ciphertext(plain.size() + 8);
        std::int32_t length = 0;
        ASSERT_EQ(cipher(true, 100, Side::memory(plain.data()), Side::memory(ciphertext.data()), &length), 0);
        ciphertext.resize(static_cast<std::size_t>(length));
        readable_ = ciphertext;
        corvsec::support::write_bytes(root_ / "plain.txt", ciphertext);
        fs::create_directories(root_ / "drives" / "c");
        corvsec::support::write_bytes(root_ / "drives" / "c" / "IN.DAT", ciphertext);
        disk_.point_library(environment_);
        environment_.set("CORVSEC_DEVICES", (root_ / "devices.conf").string());
    }

    // Every file under the root with its content, to tell that nothing changed.
    std::vector<std::pair<std::string, Bytes>> snapshot() const {
        std::vector<std::pair<std::string, Bytes>> files;
        for (const auto &entry : fs::recursive_directory_iterator(root_))
            if (entry.is_regular_file(ec_)) files.emplace_back(entry.path().string(), read_bytes(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    }

    const corvsec::support::DiskStore disk_{"corvsec_api_files"};
    const fs::path root_ = disk_.root();
    const fs::path store_ = disk_.store();
    corvsec::support::ScopedEnvironment environment_;
    Bytes readable_;
    mutable std::error_code ec_;
};

// The roads to a protected file, each a path text relative to the root.
std::vector<std::string> roads_to_protected_files(const fs::path &root) {
    fs::create_symlink(root / "store" / "tries.dat", root / "link_to_tries");
    fs::create_directory_symlink(root / "store", root / "link_to_store");
    fs::create_hard_link(root / "store" / "tries.dat", root / "hard_link_to_tries");
    fs::create_symlink(root / "devices.conf", root / "link_to_devices");
    std::vector<std::string> roads;
    for (const char *relative : {"store/public.dat", "store/private.dat", "store/tries.dat", "store/lock",
                                 "store.escrow.pem", "other.escrow.pem", "devices.conf", "link_to_tries",
                                 "link_to_store/public.dat", "hard_link_to_tries", "link_to_devices"})
        roads.push_back((root / relative).string());
    roads.push_back((root / "store" / ".." / "store" / "tries.dat").string());
    return roads;
}

// Each operation that reads a file operand, as it takes the road given.
const std::vector<std::pair<const char *, std::function<int(Side)>>> kReaders = {
    {"D_CHIF", [](Side in) {
         std::array<std::uint8_t, 1024> out{};
         return cipher(true, 0, in, Side::memory(out.data()));
     }},
    {"D_DECHIF", [](Side in) {
         std::array<std::uint8_t, 1024> out{};
         return cipher(false, 0, in, Side::memory(out.data()));
     }},
    {"D_SCEL", [](Side in) { return seal(in); }},
    {"D_HASH_INIT", [](Side in) { return hash_step(0, in); }},
    {"D_HASH", [](Side in) { return hash_step(1, in); }},
    {"D_HASH_END", [](Side in) { return hash_step(2, in); }},
};

TEST_F(ApiFiles, NoOperationReadsAProtectedFile) {
    for (const std::string &road : roads_to_protected_files(root_))
        for (const auto &[name, read] : kReaders) EXPECT_EQ(read(Side::file(road)), code(Code::protected_file)) << name << " " << road;
    // The same operations read other files beside them.
    for (const auto &[name, read] : kReaders) {
        EXPECT_EQ(read(Side::file((root_ / "plain.txt").string())), 0) << name;
        EXPECT_EQ(read(Side::file("c:\\IN.DAT")), 0) << name;
    }
}

TEST_F(ApiFiles, TheLogLineOfARefusedFileNamesTheCheck) {
    const fs::path log = root_ / "operations.log";
    // The log is named anew at each open, even one refused.
    const auto reopen_log = [] {
        std::uint8_t status = 0;
        OP_DEV(&status, 0, nullptr, nullptr, nullptr);
    };
    environment_.set("CORVSEC_LOG", log.string());
    reopen_log();
    struct Case {
        std::string in, out;  // path texts; an empty output goes to memory
        Code code;
        const char *names;    // the reason and where it was raised
    };
    const Case cases[] = {
        {(store_ / "tries.dat").string(), "", Code::protected_file,
         "(the file lies in a protected place; files/protected_files.cpp:"},
        {(root_ / "missing.txt").string(), "", Code::file_error, "(cannot open the input file; files/file_reader.cpp:"},
        {(root_ / "plain.txt").string(), "c:\\..\\out", Code::bad_argument,
         "(a drive path text has an empty, . or .. component; files/drive_paths.cpp:"},
        {(root_ / "plain.txt").string(), (root_ / "none" / "out").string(), Code::file_error,
         "(cannot open the output file's folder; files/atomic_writer.cpp:"},
    };
    std::array<std::uint8_t, 1024> out{};
    for (const Case &c : cases)
        EXPECT_EQ(cipher(false, 0, Side::file(c.in), c.out.empty() ? Side::memory(out.data()) : Side::file(c.out)),
                  code(c.code))
            << c.in << " " << c.out;
    environment_.set("CORVSEC_LOG", std::nullopt);
    reopen_log();
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);  // the refused open first
    lines.erase(lines.begin());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(cases[i].names), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find(root_.string()), std::string::npos) << lines[i];  // never a path
    }
}

TEST_F(ApiFiles, NoOperationWritesAProtectedFile) {
    std::vector<std::string> roads = roads_to_protected_files(root_);
    roads.push_back((store_ / "new.dat").string());
    const auto before = snapshot();
    const std::array<std::uint8_t, 16> plain{};
    std::array<std::uint8_t, 16> ciphertext{};
    std::int32_t length = 0;
    ASSERT_EQ(cipher(true, 8, Side::memory(plain.data()), Side::memory(ciphertext.data()), &length), 0);
    for (const std::string &road : roads) {
        EXPECT_EQ(cipher(true, 16, Side::memory(plain.data()), Side::file(road)), code(Code::protected_file)) << road;
        EXPECT_EQ(cipher(false, length, Side::memory(ciphertext.data()), Side::file(road)),
                  code(Code::protected_file))
            << road;
    }
    EXPECT_EQ(snapshot(), before);
}

// The places are those of each call: a changed variable, or a link on the
// way to the store re-pointed between two calls, moves the protection with
// it at once.
TEST_F(ApiFiles, TheProtectedPlacesAreThoseOfEachCall) {
    const std::string free_file = (root_ / "elsewhere" / "free.txt").string();
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "empty");
    corvsec::support::write_bytes(free_file, readable_);
    const auto read_free = [&] { return seal(Side::file(free_file)); };
    ASSERT_EQ(read_free(), 0);

    environment_.set("CORVSEC_STORE", (root_ / "elsewhere").string());
    EXPECT_EQ(read_free(), code(Code::protected_file)) << "the store named anew";
    environment_.set("CORVSEC_STORE", store_.string());
    EXPECT_EQ(read_free(), 0) << "the store named back";
    environment_.set("CORVSEC_DEVICES", free_file);
    EXPECT_EQ(read_free(), code(Code::protected_file)) << "the devices file named anew";
    environment_.set("CORVSEC_DEVICES", (root_ / "devices.conf").string());

    fs::create_directory_symlink(root_ / "empty", root_ / "via");
    environment_.set("CORVSEC_STORE", (root_ / "via").string());
    EXPECT_EQ(read_free(), 0) << "the link leads to another folder";
    fs::remove(root_ / "via");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "via");
    EXPECT_EQ(read_free(), code(Code::protected_file)) << "the link re-pointed at the file's folder";
}

// The store is protected where the kernel takes its path, never where the
// path text would lead once ".." is removed by hand: with "a/link/../store"
// and a/link a link to a folder beside the store, the text names a/store,
// the kernel the real store.
TEST_F(ApiFiles, AStorePathWithALinkThenDotDotProtectsTheStoreTheKernelReaches) {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "target");
    fs::create_directory_symlink(root_ / "target", root_ / "a" / "link");
    environment_.set("CORVSEC_STORE", (root_ / "a" / "link" / ".." / "store").string());
    for (const fs::path &road : {store_ / "tries.dat", store_ / "private.dat", root_ / "store.escrow.pem"})
        EXPECT_EQ(seal(Side::file(road.string())), code(Code::protected_file)) << road;
    EXPECT_EQ(seal(Side::file((root_ / "plain.txt").string())), 0);
}

// The escrow key file the store recorded at init is protected wherever it
// lies, under whatever name, the device open or not.
TEST_F(ApiFiles, TheEscrowKeyFileTheStoreRecordsIsProtectedWhereverItLies) {
    const corvsec::support::TempFolder keys{"corvsec_api_escrow"};
    const fs::path other_store = root_ / "second", escrow = keys.path() / "kept" / "key.pem";
    fs::create_directories(escrow.parent_path());
    ASSERT_EQ(corvsec::store::create_store(corvsec::support::test_store_options(
                  other_store, escrow, corvsec::store::Profile::short_key, "1234", "admin-5678")),
              Code::ok);
    fs::create_hard_link(escrow, keys.path() / "copy.txt");
    environment_.set("CORVSEC_STORE", other_store.string());
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "device open" : "device closed");
        std::uint8_t status = 0xee;
        std::int32_t handle = 0;
        std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
        if (open) OP_DEV(&status, 4, "DISK", &handle, context.data());
        for (const fs::path &road : {escrow, keys.path() / "copy.txt"})
            EXPECT_EQ(seal(Side::file(road.string())), code(Code::protected_file)) << road;
        if (open) CL_DEV(&status, &handle);
    }
}

// An open device keeps its own folder protected, as it opened it, whatever
// the environment names after OP_DEV.
TEST_F(ApiFiles, TheOpenDeviceStaysProtectedWhenTheEnvironmentChanges) {
    std::uint8_t status = 0xee;
    std::int32_t handle = 0;
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    OP_DEV(&status, 4, "DISK", &handle, context.data());
    ASSERT_EQ(status, 0);
    fs::create_directories(root_ / "elsewhere");
    environment_.set("CORVSEC_STORE", (root_ / "elsewhere").string());
    for (const fs::path &road : {store_ / "tries.dat", store_ / "private.dat", root_ / "store.escrow.pem"})
        EXPECT_EQ(seal(Side::file(road.string())), code(Code::protected_file)) << road;
    CL_DEV(&status, &handle);
    EXPECT_EQ(status, 0);
}

// A second mount of the store folder, or of the folder that holds it and its
// escrow key, leads to the same files by identity: refused through the alias.
TEST_F(ApiFiles, ASecondMountOfTheStoreOrItsFolderIsRefused) {
    const corvsec::support::TempFolder aliases{"corvsec_api_mounts"};
    const fs::path store_alias = aliases.path() / "store", parent_alias = aliases.path() / "parent";
    fs::create_directories(store_alias);
    fs::create_directories(parent_alias);
    const auto mount = [](const fs::path &from, const fs::path &to) {
        return corvsec::support::run_program("/bin/mount", {"--bind", from.string(), to.string()}, {}, "").status;
    };
    if (::geteuid() != 0 || mount(store_, store_alias) != 0) GTEST_SKIP() << "bind mounts are not allowed here";
    const bool parent_mounted = mount(root_, parent_alias) == 0;
    const Bytes tries_before = read_bytes(store_ / "tries.dat");
    std::vector<fs::path> roads = {store_alias / "tries.dat", store_alias / "private.dat", store_alias / "lock"};
    if (parent_mounted) roads.insert(roads.end(), {parent_alias / "store.escrow.pem", parent_alias / "store" / "tries.dat"});
    for (const fs::path &road : roads) {
        EXPECT_EQ(seal(Side::file(road.string())), code(Code::protected_file)) << road;
        EXPECT_EQ(cipher(false, 0, Side::file((root_ / "plain.txt").string()), Side::file(road.string())),
                  code(Code::protected_file))
            << road;
    }
    EXPECT_EQ(read_bytes(store_ / "tries.dat"), tries_before);
    for (const fs::path &alias : {parent_alias, store_alias})
        corvsec::support::run_program("/bin/umount", {alias.string()}, {}, "");
    EXPECT_TRUE(parent_mounted) << "the store folder could be mounted again, but not its parent";
}

// A protected folder that cannot be listed (here 0300, the store and the
// folder holding it) hides which files are its own: every file operand is
// refused, a hard link made elsewhere to a store file or the escrow key
// included. Run as an account the modes bind, a second one under root.
TEST_F(ApiFiles, AnUnlistableProtectedFolderRefusesEveryOperand) {
    const corvsec::support::TempFolder elsewhere{"corvsec_api_unlistable"};
    fs::create_hard_link(store_ / "private.dat", elsewhere.path() / "private.copy");
    fs::create_hard_link(root_ / "store.escrow.pem", elsewhere.path() / "escrow.copy");
    corvsec::support::write_bytes(elsewhere.path() / "free.txt", readable_);
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
        const passwd *second = ::getpwnam("nobody");
        if (second == nullptr) GTEST_SKIP() << "run as root without a second account (nobody)";
        uid = second->pw_uid;
        gid = second->pw_gid;
        for (const auto &entry : fs::recursive_directory_iterator(root_))
            (void)!::lchown(entry.path().c_str(), uid, gid);
        for (const fs::path &path : {root_, elsewhere.path(), elsewhere.path() / "private.copy",
                                     elsewhere.path() / "escrow.copy", elsewhere.path() / "free.txt"})
            (void)!::lchown(path.c_str(), uid, gid);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
        // The account's own data folder, which it can look into.
        ::setenv("HOME", elsewhere.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        if (seal(Side::file((elsewhere.path() / "free.txt").string())) != 0) ::_exit(91);
        ::chmod(store_.c_str(), 0300);
        ::chmod(root_.c_str(), 0300);
        int result = 0;
        for (const char *name : {"private.copy", "escrow.copy", "free.txt"})
            if (seal(Side::file((elsewhere.path() / name).string())) != code(Code::protected_file)) result |= 1;
        ::chmod(root_.c_str(), 0700);
        ::chmod(store_.c_str(), 0700);
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 90) << "cannot become the second account";
    ASSERT_NE(WEXITSTATUS(status), 91) << "a free file is refused before the folders are made unlistable";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an operand was taken beside an unlistable protected folder";
    if (::getuid() == 0)
        for (const auto &entry : fs::recursive_directory_iterator(root_)) (void)!::lchown(entry.path().c_str(), 0, 0);
}

// The attack the refusal closes: a blocked store's counter replaced, through
// the interface alone, by a deciphered fresh counter of three tries.
TEST_F(ApiFiles, ABlockedStoreCannotBeUnblockedThroughAFileOutput) {
    std::uint8_t status = 0;
    std::int32_t handle = 0, result = 0;
    std::array<std::uint8_t, CORVSEC_CONTEXT_SIZE> context{};
    OP_DEV(&status, 4, "DISK", &handle, context.data());
    ASSERT_EQ(status, 0);
    for (int i = 0; i < 3; ++i) V_CODE(&status, 4, "0000", &result);
    V_CODE(&status, 4, "1234", &result);
    ASSERT_EQ(status, code(Code::blocked));

    corvsec::store::PublicPart part;
    ASSERT_EQ(corvsec::store::decode_public_part(read_bytes(store_ / corvsec::store::kPublicFileName), part), Code::ok);
    const Bytes fresh = corvsec::store::encode_tries(part.store_id, corvsec::store::TryState{});
    std::vector<std::uint8_t> ciphertext(fresh.size() + 8);
    std::int32_t length = 0;
    ASSERT_EQ(cipher(true, static_cast<std::int32_t>(fresh.size()), Side::memory(fresh.data()),
                     Side::memory(ciphertext.data()), &length),
              0);
    const std::string tries = (store_ / corvsec::store::kTriesFileName).string();
    EXPECT_EQ(cipher(false, length, Side::memory(ciphertext.data()), Side::file(tries)), code(Code::protected_file));

    V_CODE(&status, 4, "1234", &result);
    EXPECT_EQ(status, code(Code::blocked));
    CL_DEV(&status, &handle);
}

TEST_F(ApiFiles, DriveTextsThroughALinkAreRefused) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "drives" / "c" / "link");
    fs::create_symlink(root_ / "plain.txt", root_ / "drives" / "c" / "file");
    const std::array<std::uint8_t, 16> plain{};
    EXPECT_EQ(cipher(true, 16, Side::memory(plain.data()), Side::file("c:\\link\\X")), code(Code::link_refused));
    EXPECT_EQ(cipher(true, 16, Side::memory(plain.data()), Side::file("c:\\file")), code(Code::link_refused));
    for (const auto &[name, read] : kReaders) {
        EXPECT_EQ(read(Side::file("c:\\file")), code(Code::link_refused)) << name;
        EXPECT_EQ(read(Side::file("c:\\link\\X")), code(Code::link_refused)) << name;
    }
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    EXPECT_EQ(read_bytes(root_ / "plain.txt"), readable_);
}

// A path text is its first name_length bytes; the bytes after it, however
// many and whatever they are, are never part of the name, nor read.
TEST_F(ApiFiles, APathTextEndsAtItsNameLength) {
    const std::string name = "c:\\IN.DAT";
    // The name exactly, with no terminator: any read past it leaves the buffer.
    std::vector<char> exact(name.begin(), name.end());
    // The name followed by more name-like bytes, then a terminator.
    const std::string followed = name + "XYZ";
    const Side exact_side{static_cast<std::int32_t>(exact.size()), CORVSEC_LOCATION_FILE, exact.data()};
    const Side followed_side{static_cast<std::int32_t>(name.size()), CORVSEC_LOCATION_FILE, followed.c_str()};

    std::array<std::uint8_t, CORVSEC_SHA1_STATE_SIZE> expected{}, got{};
    ASSERT_EQ(hash(0, Side::file(name), expected), 0);
    for (const Side &side : {exact_side, followed_side}) {
        for (const auto &[op, read] : kReaders) EXPECT_EQ(read(side), 0) << op;
        got.fill(0);
        ASSERT_EQ(hash(0, side, got), 0);
        EXPECT_EQ(got, expected);
    }

    const std::array<std::uint8_t, 16> plain{};
    const std::string out_followed = "c:\\OUT.DATX";
    std::vector<char> out_exact(out_followed.begin(), out_followed.end() - 1);
    EXPECT_EQ(cipher(true, 16, Side::memory(plain.data()), {10, CORVSEC_LOCATION_FILE, out_followed.c_str()}), 0);
    EXPECT_EQ(read_bytes(root_ / "drives" / "c" / "OUT.DAT").size(), 24u);
    EXPECT_FALSE(fs::exists(root_ / "drives" / "c" / "OUT.DATX"));
    fs::remove(root_ / "drives" / "c" / "OUT.DAT");
    EXPECT_EQ(cipher(true, 16, Side::memory(plain.data()), {10, CORVSEC_LOCATION_FILE, out_exact.data()}), 0);
    EXPECT_EQ(read_bytes(root_ / "drives" / "c" / "OUT.DAT").size(), 24u);
}

// A file output killed at any point leaves the target as it was or whole
// and new; no partial content stays under a name beyond the next write of
// the same target. D_DECHIF's output is plaintext, the case that matters.
TEST_F(ApiFiles, AKilledFileOutputLeavesTheOldFileOrTheNew) {
    corvsec::support::RandomKiller killer;
    SCOPED_TRACE("random seed " + std::to_string(killer.seed()));
    const fs::path drive = root_ / "drives" / "c";
    Bytes plain(4 << 20);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    auto encipher = [&] {
        return cipher(true, static_cast<std::int32_t>(plain.size()), Side::memory(plain.data()),
                      Side::file("c:\\T1.OUT"));
    };
    auto decipher = [&] { return cipher(false, 0, Side::file("c:\\T1.OUT"), Side::file("c:\\T2.OUT")); };
    ASSERT_EQ(encipher(), 0);
    const Bytes ciphertext = read_bytes(drive / "T1.OUT");
    ASSERT_EQ(decipher(), 0);
    ASSERT_EQ(read_bytes(drive / "T2.OUT"), plain);
    const Bytes old = corvsec::support::bytes_of("the old content");

    // Only a temporary of the target may be left, and only until its next write.
    auto others_are_temporaries_of = [&](const std::string &target) {
        for (const std::string &name : corvsec::support::names_in(drive))
            if (name != "IN.DAT" && name != "T1.OUT" && name != "T2.OUT") {
                EXPECT_EQ(name.rfind("." + target + ".corvsec-tmp-", 0), 0u) << name;
            }
    };
    for (const auto &[target, job, whole] :
         {std::tuple{std::string("T1.OUT"), std::function<int()>(encipher), ciphertext},
          std::tuple{std::string("T2.OUT"), std::function<int()>(decipher), plain}}) {
        SCOPED_TRACE(target);
        killer.calibrate(job);
        for (int round = 0; round < 30; ++round) {
            corvsec::support::write_bytes(drive / target, old);
            killer.run_and_kill(job);
            const Bytes now = read_bytes(drive / target);
            EXPECT_TRUE(now == old || now == whole) << "round " << round << ": " << now.size() << " bytes";
            others_are_temporaries_of(target);
        }
        ASSERT_EQ(job(), 0);
        EXPECT_EQ(read_bytes(drive / target), whole);
        EXPECT_EQ(corvsec::support::names_in(drive), (std::vector<std::string>{"IN.DAT", "T1.OUT", "T2.OUT"}));
    }
}

}  // namespace
