// Creating and opening key stores of both profiles: accreditations, escrow
// key, what lands on disk, and the creations that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "crypto/hash.h"
#include "store/disk_device.h"
#include "store/store_admin.h"
#include "support/test_store.h"

namespace corvsec::store {
namespace {

namespace fs = std::filesystem;

using support::read_bytes;
using support::TempFolder;
using support::view;
using support::write_text;

bool contains(const Bytes &haystack, ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

constexpr std::string_view kAccessCode = "1234";
constexpr std::string_view kAdminCode = "admin-5678";

CreateOptions options_in(const fs::path &root, Profile profile, const std::string &name = "store") {
    return support::test_store_options(root / name, root / (name + ".escrow.pem"), profile, kAccessCode, kAdminCode);
}

// One store per profile, made once: key generation is the slow part.
class ProfileStoreTest : public ::testing::TestWithParam<Profile> {
protected:
    static void SetUpTestSuite() {
        for (Profile profile : {Profile::short_key, Profile::long_key}) {
            auto &made = made_[index(profile)];
            made.folder = std::make_unique<TempFolder>("store_create");
            made.options = options_in(made.folder->path(), profile);
            ASSERT_EQ(create_store(made.options), Code::ok);
        }
    }
    static void TearDownTestSuite() {
        for (auto &made : made_) made.folder.reset();
    }
    static std::size_t index(Profile profile) { return profile == Profile::short_key ? 0 : 1; }

    void SetUp() override { ASSERT_EQ(DiskDevice::open(options().dir, store_), Code::ok); }
    const CreateOptions &options() const { return made_[index(GetParam())].options; }
    std::size_t expected_size() const { return GetParam() == Profile::short_key ? 168 : 298; }
    std::size_t field_size() const { return GetParam() == Profile::short_key ? 66 : 132; }

    std::unique_ptr<DiskDevice> store_;

private:
    struct Made {
        std::unique_ptr<TempFolder> folder;
        CreateOptions options;
    };
    static inline Made made_[2];
};

TEST_P(ProfileStoreTest, StatusListsKeysAndFullTries) {
    EXPECT_EQ(store_->profile(), GetParam());
    StoreStatus status;
    ASSERT_EQ(read_store_status(options().dir, status), Code::ok);
    EXPECT_EQ(status.profile, GetParam());
    EXPECT_EQ(status.tries_left, 3);
    EXPECT_FALSE(status.blocked);
    EXPECT_EQ(status.key_pairs, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(status.accreditations, (std::vector<int>{0, 1, 2, 9}));
}

TEST_P(ProfileStoreTest, AccreditationsHaveTheProfileLengthAndCheck) {
    for (int number : {0, 1, 2, 9}) {
        Bytes accreditation;
        ASSERT_EQ(store_->accreditation(number, accreditation), Code::ok);
        EXPECT_EQ(accreditation.size(), expected_size()) << number;
        EXPECT_EQ(store_->check_accreditation(accreditation), Code::ok) << number;
        std::unique_ptr<crypto::RsaKey> key;
        EXPECT_EQ(crypto::RsaKey::from_public_field(ByteView(accreditation).subspan(37, field_size()), key),
                  Code::ok);
    }
    for (int number : {-1, 3, 8, 10, 255}) {
        Bytes accreditation;
        EXPECT_EQ(store_->accreditation(number, accreditation), Code::no_such_key) << number;
    }
}

TEST_P(ProfileStoreTest, EveryAlteredByteOfAnAccreditationFails) {
    for (int number : {0, 1, 2, 9}) {
        Bytes original;
        ASSERT_EQ(store_->accreditation(number, original), Code::ok);
        for (std::size_t at = 0; at < original.size(); ++at) {
            for (std::uint8_t flip : {0x01, 0x80}) {
                Bytes altered = original;
                altered[at] ^= flip;
                ASSERT_EQ(store_->check_accreditation(altered), Code::invalid_accreditation)
                    << "accreditation " << number << " byte " << at;
            }
        }
        Bytes shorter(original.begin(), original.end() - 1);
        Bytes longer = original;
        longer.push_back(0);
        for (const Bytes &wrong : {shorter, longer, Bytes{}})
            EXPECT_EQ(store_->check_accreditation(wrong), Code::invalid_accreditation);
    }
}

TEST_P(ProfileStoreTest, AccreditationNineCertifiesKeyPairZero) {
    Bytes zero, nine;
    ASSERT_EQ(store_->accreditation(0, zero), Code::ok);
    ASSERT_EQ(store_->accreditation(9, nine), Code::ok);
    EXPECT_NE(zero, nine);
    EXPECT_TRUE(std::equal(zero.begin() + 37, zero.begin() + 37 + field_size(), nine.begin() + 37));

    ASSERT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    const crypto::RsaKey *key0 = nullptr, *key9 = nullptr;
    ASSERT_EQ(store_->private_key(0, key0), Code::ok);
    ASSERT_EQ(store_->private_key(9, key9), Code::ok);
    EXPECT_EQ(key0, key9);
    for (int number : {0, 1, 2}) {
        const crypto::RsaKey *key = nullptr;
        ASSERT_EQ(store_->private_key(number, key), Code::ok);
        ASSERT_TRUE(key->has_private());
        EXPECT_EQ(key->bits(), GetParam() == Profile::short_key ? 512 : 1024);
        Bytes accreditation;
        ASSERT_EQ(store_->accreditation(number, accreditation), Code::ok);
        Bytes field = key->public_field();
        EXPECT_TRUE(std::equal(field.begin(), field.end(), accreditation.begin() + 37)) << number;
    }
    const crypto::RsaKey *none = nullptr;
    EXPECT_EQ(store_->private_key(3, none), Code::no_such_key);
}

TEST_P(ProfileStoreTest, EscrowKeyIsLongAndItsPrivateHalfIsOutsideTheStore) {
    Bytes info, field;
    ASSERT_EQ(store_->escrow_info(info), Code::ok);
    ASSERT_EQ(store_->escrow_public_field(field), Code::ok);
    ASSERT_EQ(info.size(), 24u);
    ASSERT_EQ(field.size(), 132u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), (Bytes{0, 0, 4, 0}));  // 1024 bits
    EXPECT_EQ(Bytes(info.begin() + 4, info.end()), crypto::sha1(field));

    Bytes pem = read_bytes(options().escrow_key_file);
    EXPECT_TRUE(contains(pem, view("-----BEGIN ENCRYPTED PRIVATE KEY-----")));
    struct stat st {};
    ASSERT_EQ(::stat(options().escrow_key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    std::unique_ptr<crypto::RsaKey> escrow;
    ASSERT_EQ(crypto::RsaKey::from_public_field(field, escrow), Code::ok);
    Bytes record = {0x11, 0x22, 0x33, 'l', 'a', 'b', 'e', 'l'}, deposit;
    ASSERT_EQ(crypto::deposit_make(*escrow, record, deposit), Code::ok);
    SecretBytes opened;
    ASSERT_EQ(open_deposit(options().escrow_key_file, view(kAdminCode), deposit, opened), Code::ok);
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), record);
    EXPECT_EQ(open_deposit(options().escrow_key_file, view(kAccessCode), deposit, opened), Code::wrong_code);
    EXPECT_EQ(open_deposit(options().dir / "public.dat", view(kAdminCode), deposit, opened), Code::bad_format);
    EXPECT_EQ(open_deposit(options().dir / "none", view(kAdminCode), deposit, opened), Code::file_error);
}

TEST_P(ProfileStoreTest, NoSecretLiesInTheClearOnDisk) {
    ASSERT_EQ(store_->present_code(view(kAccessCode)), Code::ok);
    std::vector<SecretBytes> ders(3);
    for (int number : {0, 1, 2}) {
        const crypto::RsaKey *key = nullptr;
        ASSERT_EQ(store_->private_key(number, key), Code::ok);
        ASSERT_EQ(key->private_der(ders[static_cast<std::size_t>(number)]), Code::ok);
    }
    std::vector<fs::path> paths{options().escrow_key_file};
    for (const auto &entry : fs::directory_iterator(options().dir)) paths.push_back(entry.path());
    for (const fs::path &path : paths) {
        Bytes content = read_bytes(path);
        EXPECT_FALSE(contains(content, view(kAccessCode))) << path;
        EXPECT_FALSE(contains(content, view(kAdminCode))) << path;
        // The tail of a private-key DER holds the CRT numbers: secret.
        for (const SecretBytes &der : ders)
            EXPECT_FALSE(contains(content, ByteView(der).last(32))) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << path;
    }
}

TEST_P(ProfileStoreTest, AnotherStoresAccreditationIsRefused) {
    TempFolder other_root{"store_create"};
    CreateOptions other = options_in(other_root.path(), GetParam());
    ASSERT_EQ(create_store(other), Code::ok);
    std::unique_ptr<DiskDevice> other_store;
    ASSERT_EQ(DiskDevice::open(other.dir, other_store), Code::ok);
    Bytes foreign;
    ASSERT_EQ(other_store->accreditation(1, foreign), Code::ok);
    EXPECT_EQ(other_store->check_accreditation(foreign), Code::ok);
    EXPECT_EQ(store_->check_accreditation(foreign), Code::invalid_accreditation);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileStoreTest, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const auto &info) { return info.param == Profile::short_key ? "Short" : "Long"; });

TEST(CreateStore, DefaultsToLongKeysAndTheFullKdfCost) {
    CreateOptions options;
    EXPECT_EQ(options.profile, Profile::long_key);
    EXPECT_EQ(options.kdf_cost.log2_n, 15);
    EXPECT_EQ(options.kdf_cost.r, 8u);
    EXPECT_EQ(options.kdf_cost.p, 1u);
}

TEST(CreateStore, AnAccreditationOfTheOtherProfileIsRefused) {
    TempFolder root{"store_create"};
    CreateOptions small = options_in(root.path(), Profile::short_key, "small");
    CreateOptions large = options_in(root.path(), Profile::long_key, "large");
    ASSERT_EQ(create_store(small), Code::ok);
    ASSERT_EQ(create_store(large), Code::ok);
    std::unique_ptr<DiskDevice> a, b;
    ASSERT_EQ(DiskDevice::open(small.dir, a), Code::ok);
    ASSERT_EQ(DiskDevice::open(large.dir, b), Code::ok);
    Bytes from_a, from_b;
    ASSERT_EQ(a->accreditation(0, from_a), Code::ok);
    ASSERT_EQ(b->accreditation(0, from_b), Code::ok);
    EXPECT_EQ(a->check_accreditation(from_b), Code::invalid_accreditation);
    EXPECT_EQ(b->check_accreditation(from_a), Code::invalid_accreditation);
}

struct RefusedCreation {
    const char *name;
    void (*spoil)(CreateOptions &options, const fs::path &root);
};

class RefusedCreationTest : public ::testing::TestWithParam<RefusedCreation> {};

TEST_P(RefusedCreationTest, LeavesWhatWasThere) {
    TempFolder root{"store_create"};
    CreateOptions options = options_in(root.path(), Profile::short_key);
    GetParam().spoil(options, root.path());
    auto listing = [&] {
        std::vector<std::pair<std::string, Bytes>> files;
        for (const auto &entry : fs::recursive_directory_iterator(root.path()))
            files.emplace_back(entry.path().string(), entry.is_regular_file() ? read_bytes(entry.path()) : Bytes{});
        std::sort(files.begin(), files.end());
        return files;
    };
    auto before = listing();
    EXPECT_EQ(create_store(options), Code::bad_argument);
    EXPECT_EQ(listing(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCreationTest,
    ::testing::Values(
        RefusedCreation{"ExistingStore",
                        [](CreateOptions &o, const fs::path &root) {
                            CreateOptions first = options_in(root, Profile::short_key, "first");
                            ASSERT_EQ(create_store(first), Code::ok);
                            o.dir = first.dir;
                        }},
        RefusedCreation{"ExistingEscrowKey",
                        [](CreateOptions &o, const fs::path &) { write_text(o.escrow_key_file, "keep"); }},
        RefusedCreation{"NonEmptyFolder",
                        [](CreateOptions &o, const fs::path &) {
                            fs::create_directory(o.dir);
                            write_text(o.dir / "other", "keep");
                        }},
        RefusedCreation{"FolderIsAFile", [](CreateOptions &o, const fs::path &) { write_text(o.dir, "keep"); }},
        RefusedCreation{"EscrowKeyInsideTheStore",
                        [](CreateOptions &o, const fs::path &) { o.escrow_key_file = o.dir / "escrow.pem"; }},
        RefusedCreation{"EscrowKeyInsideTheStoreByDots",
                        [](CreateOptions &o, const fs::path &root) {
                            o.escrow_key_file = root / "x" / ".." / "store" / "e.pem";
                        }},
        RefusedCreation{"EmptyAccessCode", [](CreateOptions &o, const fs::path &) { o.access_code.clear(); }},
        RefusedCreation{"EmptyAdminCode", [](CreateOptions &o, const fs::path &) { o.admin_code.clear(); }},
        RefusedCreation{"OverlongCode",
                        [](CreateOptions &o, const fs::path &) { o.access_code.assign(257, 'x'); }},
        RefusedCreation{"NoEscrowKeyFile", [](CreateOptions &o, const fs::path &) { o.escrow_key_file.clear(); }},
        RefusedCreation{"KdfCostTooHigh", [](CreateOptions &o, const fs::path &) { o.kdf_cost.log2_n = 30; }},
        RefusedCreation{"KdfCostZero", [](CreateOptions &o, const fs::path &) { o.kdf_cost.r = 0; }}),
    [](const auto &info) { return std::string(info.param.name); });

// The store folder is the caller's alone once the store is made: made 0700
// with its missing parents, an empty one that was there set to 0700, and
// another account's refused.
struct StoreFolderCase {
    const char *name;
    void (*prepare)(const fs::path &dir);
    Code expected;
};

TEST(StoreFolder, EndsUpTheCallersAlone) {
    const StoreFolderCase cases[] = {
        {"made_with_its_parents", [](const fs::path &) {}, Code::ok},
        {"empty_and_open_to_others",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0755);
         },
         Code::ok},
        {"empty_and_private",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0700);
         },
         Code::ok},
        {"empty_and_another_accounts",
         [](const fs::path &dir) {
             fs::create_directories(dir);
             ::chmod(dir.c_str(), 0777);
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? Code::folder_not_private : Code::ok},
    };
    for (const StoreFolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root{"store_folder"};
        CreateOptions options = options_in(root.path(), Profile::short_key);
        options.dir = root.path() / "parent" / "store";
        c.prepare(options.dir);
        const mode_t old_umask = ::umask(0);
        const Code made = create_store(options);
        ::umask(old_umask);
        EXPECT_EQ(made, c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(options.dir.c_str(), &info), 0);
        if (c.expected == Code::ok) {
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        } else {
            EXPECT_EQ(info.st_mode & 07777, 0777u);
            EXPECT_TRUE(fs::is_empty(options.dir));
            EXPECT_FALSE(fs::exists(options.escrow_key_file));
        }
    }
}

}  // namespace
}  // namespace corvsec::store
