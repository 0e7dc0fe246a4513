// Damaged, altered and missing store files: each reads as store_corrupt or
// store_missing, never as a working store or a wrong code.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/disk_device.h"
#include "store/store_admin.h"
#include "store/store_crypto.h"
#include "store/store_layout.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::read_bytes;
using support::view;
using support::write_bytes;

// Recomputes the SHA-256 trailer, so that only the deeper checks can catch
// the change.
void reseal(Bytes &file) {
    Digest digest = sha256(ByteView(file).first(file.size() - kSha256Size));
    std::copy(digest.begin(), digest.end(), file.end() - kSha256Size);
}

constexpr std::string_view kAccessCode = "1234";

// A counter of the old layout (version 1, 40 bytes): the header with the
// tries left, then the trailer; it names no store.
Bytes version_one_counter(int tries) {
    Bytes counter{'C', 'V', 'S', 'T', 1, static_cast<std::uint8_t>(tries), 0, 0};
    counter.resize(kTriesFileSizeVersion1);
    reseal(counter);
    return counter;
}

// A pristine store per profile, copied for each case.
class StoreFiles {
public:
    StoreFiles() {
        for (const std::string name : {"a", "b"}) {
            CreateOptions o = support::test_store_options(root_ / name, root_ / (name + ".pem"), Profile::short_key,
                                                          kAccessCode, "admin");
            created_ = created_ && create_store(o) == Code::ok;
        }
    }
    bool created() const { return created_; }
    // A fresh copy of store "a"; "b" is another store to borrow parts from.
    fs::path copy_of_a(const std::string &name) const {
        fs::path copy = root_ / name;
        fs::remove_all(copy);
        fs::copy(root_ / "a", copy);
        return copy;
    }
    fs::path other() const { return root_ / "b"; }

private:
    const support::TempFolder folder_{"store_corrupt"};
    const fs::path root_ = folder_.path();
    bool created_ = true;
};

StoreFiles *pristine = nullptr;

class CorruptionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        pristine = new StoreFiles;
        ASSERT_TRUE(pristine->created());
    }
    void TearDown() override {
        delete pristine;
        pristine = nullptr;
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new CorruptionEnvironment);

struct Mutilation {
    const char *name;
    const char *file;
    std::function<void(Bytes &)> change;  // empty: delete the file
    Code expected;
};

void flip_at(Bytes &b, std::size_t at) { b[at] ^= 0x01; }

// The public part of the other pristine store.
PublicPart other_public_part() {
    PublicPart other;
    EXPECT_EQ(decode_public_part(read_bytes(pristine->other() / kPublicFileName), other), Code::ok);
    return other;
}

std::vector<Mutilation> mutilations() {
    std::vector<Mutilation> cases;
    for (const char *file : {kPublicFileName, kPrivateFileName, kTriesFileName}) {
        std::string f = file;
        auto add = [&](const char *name, std::function<void(Bytes &)> change, Code expected) {
            cases.push_back({name, file, std::move(change), expected});
        };
        add("Deleted", {}, Code::store_missing);
        add("Emptied", [](Bytes &b) { b.clear(); }, Code::store_corrupt);
        add("CutInHalf", [](Bytes &b) { b.resize(b.size() / 2); }, Code::store_corrupt);
        add("LastByteDropped", [](Bytes &b) { b.pop_back(); }, Code::store_corrupt);
        add("ByteAppended", [](Bytes &b) { b.push_back(0); }, Code::store_corrupt);
        add("MagicAltered", [](Bytes &b) { flip_at(b, 0); }, Code::store_corrupt);
        add("MiddleByteAltered", [](Bytes &b) { flip_at(b, b.size() / 2); }, Code::store_corrupt);
        add("TrailerAltered", [](Bytes &b) { flip_at(b, b.size() - 1); }, Code::store_corrupt);
        add("NewerVersionResealed", [](Bytes &b) { b[4] += 1; reseal(b); }, Code::store_corrupt);
        add("VersionZeroResealed", [](Bytes &b) { b[4] = 0; reseal(b); }, Code::store_corrupt);
        add("ReservedSetResealed", [](Bytes &b) { b[7] = 1; reseal(b); }, Code::store_corrupt);
        add("ResealedAfterCut", [](Bytes &b) { b.erase(b.begin() + 9); reseal(b); }, Code::store_corrupt);
        add("ResealedAfterInsert", [](Bytes &b) { b.insert(b.begin() + 9, 0); reseal(b); }, Code::store_corrupt);
        add("StoreIdAlteredResealed", [](Bytes &b) { flip_at(b, 8); reseal(b); }, Code::store_corrupt);
        if (f == kTriesFileName) {
            add("MoreTriesThanAllowed", [](Bytes &b) { b[5] = 4; reseal(b); }, Code::store_corrupt);
        } else {
            add("OtherProfileResealed", [](Bytes &b) { b[5] = 2; reseal(b); }, Code::store_corrupt);
        }
    }
    // Changes to the decoded public part, written back with a fresh trailer,
    // so that only the authority's checks can catch them: an accreditation's
    // signature, a cost out of range, and the administrator wrap or its seal
    // (caught at open, before any administrator code is tried).
    const std::pair<const char *, std::function<void(PublicPart &)>> public_changes[] = {
        {"AccreditationAlteredResealed", [](PublicPart &p) { p.accreditations[2].second.back() ^= 1; }},
        {"KdfCostOutOfRangeResealed", [](PublicPart &p) { p.access_wrap.cost.log2_n = 40; }},
        {"AdminWrapCiphertextAlteredResealed", [](PublicPart &p) { p.admin_wrap.ciphertext[3] ^= 1; }},
        {"AdminWrapTagAlteredResealed", [](PublicPart &p) { p.admin_wrap.tag[0] ^= 1; }},
        {"AdminWrapSaltAlteredResealed", [](PublicPart &p) { p.admin_wrap.salt[15] ^= 1; }},
        {"AdminWrapCostLoweredResealed", [](PublicPart &p) { p.admin_wrap.cost.log2_n = 1; }},
        {"AdminSealAlteredResealed", [](PublicPart &p) { p.admin_seal[10] ^= 1; }},
        // Another escrow key: deposits would go to whoever holds its private key.
        {"EscrowKeyReplacedResealed",
         [](PublicPart &p) {
             const PublicPart other = other_public_part();
             p.escrow_field = other.escrow_field;
             p.escrow_info = other.escrow_info;
         }},
        {"EscrowCertificateOfAnotherStoreResealed",
         [](PublicPart &p) {
             const PublicPart other = other_public_part();
             p.escrow_field = other.escrow_field;
             p.escrow_info = other.escrow_info;
             p.escrow_certificate = other.escrow_certificate;
         }},
        {"EscrowCertificateAlteredResealed", [](PublicPart &p) { p.escrow_certificate[30] ^= 1; }},
    };
    for (const auto &[name, change] : public_changes)
        cases.push_back({name, kPublicFileName,
                         [change](Bytes &b) {
                             PublicPart part;
                             ASSERT_EQ(decode_public_part(b, part), Code::ok);
                             change(part);
                             b = encode_public_part(part);
                         },
                         Code::store_corrupt});
    cases.push_back({"PrivatePartOfAnotherStore", kPrivateFileName,
                     [](Bytes &b) { b = read_bytes(pristine->other() / kPrivateFileName); }, Code::store_corrupt});
    // Another store's counter, whole and well formed, with its tries intact.
    cases.push_back({"CounterOfAnotherStore", kTriesFileName,
                     [](Bytes &b) { b = read_bytes(pristine->other() / kTriesFileName); }, Code::store_corrupt});
    // A fresh counter of the old layout, which names no store: refused in a
    // store of the current layout.
    cases.push_back({"FreshCounterOfTheOldLayout", kTriesFileName,
                     [](Bytes &b) { b = version_one_counter(kMaxTries); }, Code::store_corrupt});
    return cases;
}

// Does the damage to the file of store `dir`.
void mutilate(const fs::path &dir, const Mutilation &m) {
    fs::path path = dir / m.file;
    if (!m.change) {
        fs::remove(path);
    } else {
        Bytes bytes = read_bytes(path);
        m.change(bytes);
        write_bytes(path, bytes);
    }
}

class MutilationTest : public ::testing::TestWithParam<Mutilation> {};

TEST_P(MutilationTest, OpenRefuses) {
    const Mutilation &m = GetParam();
    fs::path dir = pristine->copy_of_a("case");
    mutilate(dir, m);
    std::unique_ptr<DiskDevice> store;
    EXPECT_EQ(DiskDevice::open(dir, store), m.expected);
    EXPECT_EQ(store, nullptr);
    // The administrator's operations check the whole store first too;
    // unblocking, which rewrites the try counter, only needs the other files.
    EXPECT_EQ(change_code(dir, view(kAccessCode), view("1")), m.expected);
    bool counter_only = m.file == std::string(kTriesFileName);
    EXPECT_EQ(unblock(dir, view("admin"), view("1")), counter_only ? Code::ok : m.expected);
    if (counter_only) {
        EXPECT_EQ(DiskDevice::open(dir, store), Code::ok);  // repaired
    }
}

// The same damage done while a store is open shows at the next presentation,
// without spending a try on a code that could not be checked.
TEST_P(MutilationTest, PresentationRefuses) {
    const Mutilation &m = GetParam();
    fs::path dir = pristine->copy_of_a("open");
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir, store), Code::ok);
    Bytes tries_before = read_bytes(dir / kTriesFileName);
    mutilate(dir, m);
    EXPECT_EQ(store->present_code(view(kAccessCode)), m.expected);
    EXPECT_FALSE(store->unlocked());
    if (m.file != std::string(kTriesFileName)) {
        EXPECT_EQ(read_bytes(dir / kTriesFileName), tries_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MutilationTest, ::testing::ValuesIn(mutilations()), [](const auto &info) {
    std::string file = info.param.file;
    return file.substr(0, file.find('.')) + "_" + info.param.name;
});

TEST(MissingStore, FolderAbsentOrEmpty) {
    fs::path dir = pristine->copy_of_a("empty");
    fs::remove_all(dir);
    std::unique_ptr<DiskDevice> store;
    EXPECT_EQ(DiskDevice::open(dir, store), Code::store_missing);
    fs::create_directory(dir);
    EXPECT_EQ(DiskDevice::open(dir, store), Code::store_missing);
    EXPECT_TRUE(fs::is_empty(dir));  // opening leaves nothing behind
}

TEST(MissingStore, LockFileIsRemade) {
    fs::path dir = pristine->copy_of_a("nolock");
    fs::remove(dir / kLockFileName);
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir, store), Code::ok);
    EXPECT_EQ(store->present_code(view(kAccessCode)), Code::ok);
}

// A self-consistent public part carrying another store's identity (its
// authority key and accreditations) keeps this store's wrapped keys: the
// code opens the wrap, but the private keys are bound to the identity.
TEST(SwappedIdentity, KeysDoNotUnlockUnderAnotherStoresAccreditations) {
    fs::path dir = pristine->copy_of_a("swapped");
    PublicPart mine, theirs;
    ASSERT_EQ(decode_public_part(read_bytes(dir / kPublicFileName), mine), Code::ok);
    ASSERT_EQ(decode_public_part(read_bytes(pristine->other() / kPublicFileName), theirs), Code::ok);
    mine.authority_field = theirs.authority_field;
    mine.accreditations = theirs.accreditations;
    write_bytes(dir / kPublicFileName, encode_public_part(mine));
    // The other authority never sealed this store's administrator wrap.
    std::unique_ptr<DiskDevice> store;
    EXPECT_EQ(DiskDevice::open(dir, store), Code::store_corrupt);

    // Without a seal to check (a store of version 1), the private keys'
    // binding to the identity still holds.
    mine.version = kPublicVersionUnsealed;
    mine.admin_seal.clear();
    write_bytes(dir / kPublicFileName, encode_public_part(mine));
    ASSERT_EQ(DiskDevice::open(dir, store), Code::ok);
    EXPECT_EQ(store->present_code(view(kAccessCode)), Code::store_corrupt);
    EXPECT_FALSE(store->unlocked());
}

// ---- Stores of version 1 ------------------------------------------------------

// A store as an earlier library made it: public.dat of version 1 (no
// administrator seal) and a 40-byte tries.dat of version 1, naming no store.
fs::path version_one_copy(const std::string &name, int tries) {
    fs::path dir = pristine->copy_of_a(name);
    PublicPart part;
    EXPECT_EQ(decode_public_part(read_bytes(dir / kPublicFileName), part), Code::ok);
    part.version = kPublicVersionUnsealed;
    part.admin_seal.clear();
    write_bytes(dir / kPublicFileName, encode_public_part(part));
    write_bytes(dir / kTriesFileName, version_one_counter(tries));
    return dir;
}

TEST(VersionOneStore, OpensWorksAndGetsItsCounterRewrittenBound) {
    fs::path dir = version_one_copy("v1", 2);
    std::unique_ptr<DiskDevice> store;
    ASSERT_EQ(DiskDevice::open(dir, store), Code::ok);
    StoreStatus status;
    ASSERT_EQ(read_store_status(dir, status), Code::ok);
    EXPECT_EQ(status.tries_left, 2);
    EXPECT_EQ(status.admin_failures, 0u);

    ASSERT_EQ(store->present_code(view(kAccessCode)), Code::ok);
    Bytes counter = read_bytes(dir / kTriesFileName);
    PublicPart part;
    ASSERT_EQ(decode_public_part(read_bytes(dir / kPublicFileName), part), Code::ok);
    EXPECT_EQ(part.version, kPublicVersionUnsealed) << "no seal can be made for it: it stays at version 1";
    ASSERT_EQ(counter.size(), kTriesFileSize);
    TryState state;
    ASSERT_EQ(decode_tries(counter, part.store_id, false, state), Code::ok);
    EXPECT_EQ(state.tries_left, 3);

    // The administrator's operations work on it, and keep its version.
    ASSERT_EQ(change_code(dir, view(kAccessCode), view("4321")), Code::ok);
    ASSERT_EQ(unblock(dir, view("admin"), view(kAccessCode)), Code::ok);
    ASSERT_EQ(decode_public_part(read_bytes(dir / kPublicFileName), part), Code::ok);
    EXPECT_EQ(part.version, kPublicVersionUnsealed);
    ASSERT_EQ(DiskDevice::open(dir, store), Code::ok);
    EXPECT_EQ(store->present_code(view(kAccessCode)), Code::ok);
}

TEST(VersionOneStore, RefusesAnotherStoresCounterOfVersionTwo) {
    fs::path dir = version_one_copy("v1_other", 3);
    write_bytes(dir / kTriesFileName, read_bytes(pristine->other() / kTriesFileName));
    std::unique_ptr<DiskDevice> store;
    EXPECT_EQ(DiskDevice::open(dir, store), Code::store_corrupt);
}

}  // namespace
}  // namespace corvsec::store
