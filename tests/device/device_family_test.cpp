// The device seams: families that open devices by name and list the places
// they protect, the families the library registers, and the identity maker
// every family provisions with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "device/accreditation.h"
#include "device/family.h"
#include "device/identity.h"
#include "store/kdf_cost.h"
#include "support/test_support.h"

namespace corvsec::device {
namespace {

namespace fs = std::filesystem;

using support::view;

// Families that record which of them was asked to open a name.
std::vector<std::string> opened_by;

// A name is taken by its first character alone, so "a" and "alpha" both fall to letter a. The
// empty test comes first because front() on an empty view is undefined.
template <char Letter>
bool starts_with_letter(std::string_view name) { return !name.empty() && name.front() == Letter; }

// Notes the letter and the name, "a:alpha" for instance, and returns a fixed code without filling
// in the device. Each fake family has its own code, so the result as well as the record tells
// which one answered.
template <char Letter, Code Answer>
Code open_as(std::string_view name, const files::Locations &, std::unique_ptr<Device> &) {
    opened_by.push_back(std::string(1, Letter) + ":" + std::string(name));
    return Answer;
}

// Appends and leaves earlier entries alone, since several families add to one result. With
// data_folder "/data" the letter a adds "/data/a".
template <char Letter>
void protect_folder(const files::Locations &where, files::ProtectedPlaces &places) {
    places.folders.push_back(where.data_folder / std::string(1, Letter));
}

// The order counts: the last entry takes every name, so it must stay behind the other two or they
// would never be asked.
const DeviceFamily kFamilies[] = {
    {"a", starts_with_letter<'a'>, open_as<'a', Code::store_missing>, protect_folder<'a'>},
    {"b", starts_with_letter<'b'>, open_as<'b', Code::token_absent>, protect_folder<'b'>},
    {"any", [](std::string_view) { return true; }, open_as<'z', Code::not_provisioned>, protect_folder<'z'>},
};

TEST(DeviceFamilies, TheFirstFamilyThatTakesTheNameOpensIt) {
    const struct {
        std::span<const DeviceFamily> families;
        const char *name;
        Code code;
        const char *opened;
    } cases[] = {
        {kFamilies, "alpha", Code::store_missing, "a:alpha"},
        {kFamilies, "beta", Code::token_absent, "b:beta"},
        {kFamilies, "gamma", Code::not_provisioned, "z:gamma"},
        {std::span(kFamilies).first(2), "gamma", Code::unknown_device, ""},
        {{}, "alpha", Code::unknown_device, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The record outlives each case, so an uncleared entry would spoil the next comparison.
        opened_by.clear();
        std::unique_ptr<Device> device;
        EXPECT_EQ(open_device(c.families, c.name, files::Locations{}, device), c.code);
        EXPECT_FALSE(device);
        // Uses the count and value constructor: "a:alpha" gives a list of one, "" an empty list. A
        // second family asked after the first would show up as an extra entry.
        EXPECT_EQ(opened_by, std::vector<std::string>(*c.opened ? 1 : 0, c.opened));
    }
}

TEST(DeviceFamilies, EveryFamilyAddsItsPlaces) {
    files::Locations where;
    where.data_folder = "/data";
    const files::ProtectedPlaces places = protected_places(kFamilies, where);
    EXPECT_EQ(places.folders, (std::vector<fs::path>{"/data/a", "/data/b", "/data/z"}));
}

// The library's own list: DISK first, then tokens for every other name; the
// store folder, the escrow key files beside it and in the data folder, and
// the devices file are protected.
TEST(DeviceFamilies, TheLibraryRegistersDiskThenTokens) {
    const std::span<const DeviceFamily> families = device_families();
    // Fatal, as the lines below index both entries.
    ASSERT_EQ(families.size(), 2u);
    EXPECT_STREQ(families[0].name, "DISK");
    EXPECT_TRUE(families[0].matches("DISK"));
    EXPECT_FALSE(families[0].matches("disk"));
    EXPECT_FALSE(families[0].matches("CARD"));
    EXPECT_TRUE(families[1].matches("CARD"));

    files::Locations where;
    where.data_folder = "/data/corvsec";
    where.store_folder = "/stores/main/";
    where.devices_file = "/config/devices.conf";
    const files::ProtectedPlaces places = protected_places(families, where);
    EXPECT_EQ(places.folders, (std::vector<fs::path>{"/stores/main/"}));
    // The key file is named after the store folder with its trailing slash dropped:
    // "/stores/main/" becomes "/stores/main.escrow.pem".
    EXPECT_EQ(places.files, (std::vector<fs::path>{"/stores/main.escrow.pem", "/config/devices.conf"}));
    ASSERT_EQ(places.patterns.size(), 3u);
    // Two patterns cover the folder around the store, because they part when the store folder is a
    // symbolic link: the system follows ".." to the parent of the link's target, while "/stores"
    // is the parent by name.
    EXPECT_EQ(places.patterns[0].folder, fs::path("/stores/main/.."));
    EXPECT_EQ(places.patterns[1].folder, fs::path("/stores"));
    EXPECT_EQ(places.patterns[2].folder, fs::path("/data/corvsec"));
    for (const auto &pattern : places.patterns) EXPECT_EQ(pattern.suffix, files::kEscrowKeySuffix);

    // Without a store folder or a devices file nothing stands for them.
    const files::ProtectedPlaces none = protected_places(families, files::Locations{});
    EXPECT_TRUE(none.folders.empty());
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(none.patterns.empty());

    std::unique_ptr<Device> device;
    where.store_folder.clear();
    // DISK is still matched, so the answer is the family's refusal of an empty store folder and
    // not unknown_device.
    EXPECT_EQ(open_device(families, "DISK", where, device), Code::folder_not_private);
}

class IdentityTest : public ::testing::TestWithParam<Profile> {};

TEST_P(IdentityTest, CertifiesTheKeyPairsAndTheEscrowKeyUnderOneFreshAuthority) {
    const Profile profile = GetParam();
    KeyPairFields fields;
    std::vector<std::unique_ptr<crypto::RsaKey>> pairs(fields.size());
    for (std::size_t pair = 0; pair < fields.size(); ++pair) {
        ASSERT_EQ(crypto::RsaKey::generate(key_bits(profile), pairs[pair]), Code::ok);
        fields[pair] = pairs[pair]->public_field();
    }
    // Both identities get the same input, so whatever differs between them was made afresh by
    // make_identity.
    DeviceIdentity a, b;
    ASSERT_EQ(make_identity(profile, fields, view("admin-Zq7"), a), Code::ok);
    ASSERT_EQ(make_identity(profile, fields, view("admin-Zq7"), b), Code::ok);
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.authority_field, b.authority_field);
    EXPECT_NE(a.escrow_field, b.escrow_field);

    std::unique_ptr<crypto::RsaKey> authority;
    // The authority is rebuilt from its public field alone, which is all that checking a
    // certificate takes.
    ASSERT_EQ(crypto::RsaKey::from_public_field(a.authority_field, authority), Code::ok);
    EXPECT_EQ(authority->bits(), key_bits(profile));
    // Must hold before the loop, which uses the same index into kAccreditationNumbers.
    ASSERT_EQ(a.accreditations.size(), std::size(kAccreditationNumbers));
    for (std::size_t i = 0; i < a.accreditations.size(); ++i) {
        const auto &[number, accreditation] = a.accreditations[i];
        SCOPED_TRACE(number);
        EXPECT_EQ(number, kAccreditationNumbers[i]);
        EXPECT_EQ(check_accreditation_bytes(*authority, profile, accreditation), Code::ok);
        const ByteView field = accreditation_field(profile, accreditation);
        // key_pair_of_accreditation turns the number into an index into fields, so the key
        // certified under a number has to be the one handed in for that pair.
        EXPECT_EQ(Bytes(field.begin(), field.end()),
                  fields[static_cast<std::size_t>(key_pair_of_accreditation(number))]);
        // The device id starts at byte 10 of the accreditation. This form of std::equal takes its
        // length from serial alone, so a.id must hold at least kDeviceIdSize bytes.
        const ByteView serial = ByteView(accreditation).subspan(10, kDeviceIdSize);
        EXPECT_TRUE(std::equal(serial.begin(), serial.end(), a.id.begin()));
        // Another identity's authority does not vouch for it.
        EXPECT_EQ(check_accreditation_bytes(*b.authority, profile, accreditation), Code::invalid_accreditation);
    }
    EXPECT_EQ(check_escrow_certificate(*authority, profile, a.id, a.escrow_field, a.escrow_certificate), Code::ok);
    // Only the escrow field is swapped here, which shows that the certificate is bound to the key
    // it was made for.
    EXPECT_EQ(check_escrow_certificate(*authority, profile, a.id, b.escrow_field, a.escrow_certificate),
              Code::invalid_accreditation);
    EXPECT_EQ(a.escrow_info, make_escrow_info(a.escrow_field, kEscrowKeyBits));

    // The escrow key file opens with the administrator code alone and holds
    // the certified escrow key.
    std::unique_ptr<crypto::RsaKey> escrow;
    EXPECT_EQ(crypto::RsaKey::from_private_pem_encrypted(a.escrow_key_file, "admin-Zq8", escrow), Code::wrong_code);
    ASSERT_EQ(crypto::RsaKey::from_private_pem_encrypted(a.escrow_key_file, "admin-Zq7", escrow), Code::ok);
    EXPECT_EQ(escrow->public_field(), a.escrow_field);
    EXPECT_EQ(escrow->bits(), kEscrowKeyBits);
}

INSTANTIATE_TEST_SUITE_P(Profiles, IdentityTest, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const auto &info) { return info.param == Profile::short_key ? "Short" : "Long"; });

// The two costs are separate constants, so a change to the store's default alone fails here.
// key_file_cost first turns the store's figures into those of a key file.
TEST(Identity, EscrowKeyFilesCostTheWorkOfTheStoresDefaultCost) {
    const crypto::ScryptCost of_default = crypto::key_file_cost(
        store::kDefaultKdfCost.log2_n, store::kDefaultKdfCost.r, store::kDefaultKdfCost.p);
    EXPECT_EQ(kEscrowKeyFileCost.log2_n, of_default.log2_n);
    EXPECT_EQ(kEscrowKeyFileCost.r, of_default.r);
    EXPECT_EQ(kEscrowKeyFileCost.p, of_default.p);
}

}  // namespace
}  // namespace corvsec::device
