// Accreditations as every family makes and checks them: one made by the
// authority passes; each header field, the public-key field, the signature
// and the length are checked on their own, shown by changing one and signing
// the result again with the same authority.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "device/accreditation.h"
#include "device/profile.h"
#include "support/test_support.h"

namespace corvsec::device {
namespace {

// Offsets of the layout (accreditation.h).
constexpr std::size_t kMagicAt = 0, kVersionAt = 4, kNumberAt = 5, kPairAt = 6, kUsageAt = 7, kBitsAt = 8,
                      kProfileAt = 34, kReservedAt = 35;
constexpr std::size_t kSerialSize = 16;

// Keeps the authority along with what it signed, so a test can change a field and sign the result
// again with the same key.
struct Issued {
    std::unique_ptr<crypto::RsaKey> authority;
    Bytes field;  // of the certified key pair
    Bytes accreditation;
};

// Accreditation `number` of a fresh key pair, by a fresh authority.
Issued issue(Profile profile, int number) {
    Issued issued;
    std::unique_ptr<crypto::RsaKey> pair;
    EXPECT_EQ(crypto::RsaKey::generate(key_bits(profile), issued.authority), Code::ok);
    EXPECT_EQ(crypto::RsaKey::generate(key_bits(profile), pair), Code::ok);
    // Generation failures are recorded without stopping, as the function returns a value. The
    // accreditation then stays empty, and the tests' own assertions stop them before they use the
    // authority.
    if (!issued.authority || !pair) return issued;
    issued.field = pair->public_field();
    // The serial and the time are fixed, so accreditations of one profile and number differ in
    // their keys and signature alone. The private half of the certified pair is dropped on return.
    const Bytes serial = support::stepped_bytes(kSerialSize, 0x40, 3);
    const AccreditationSubject subject{number, issued.field, serial, 1700000000};
    EXPECT_EQ(make_accreditation(*issued.authority, profile, subject, issued.accreditation), Code::ok);
    return issued;
}

// The signed part of `accreditation` signed again by `authority`.
Bytes resealed(const crypto::RsaKey &authority, Profile profile, Bytes accreditation) {
    // The header has 37 bytes, so the signed part is 37 + 66 = 103 bytes for the short key and 37
    // + 132 = 169 for the long one.
    const std::size_t signed_size = kAccreditationHeaderSize + public_field_size(profile);
    Bytes signature;
    // Both lengths are above the recovery limit of their key (53 and 117 bytes), so this is a
    // salted PSS signature and differs from the old one even over unchanged bytes.
    EXPECT_EQ(crypto::sign(authority, ByteView(accreditation).first(signed_size), signature), Code::ok);
    // Keeps the one byte between the signed part and the signature, and drops the old signature:
    // 103 + 1 + 64 = 168 bytes in the short profile. The accreditation came in by value, so the
    // caller's copy stays as it was.
    accreditation.resize(signed_size + 1);
    accreditation.insert(accreditation.end(), signature.begin(), signature.end());
    return accreditation;
}

class AccreditationTest : public ::testing::TestWithParam<Profile> {};

TEST_P(AccreditationTest, AMadeOneChecksAndCarriesItsField) {
    const Profile profile = GetParam();
    for (int number : kAccreditationNumbers) {
        SCOPED_TRACE(number);
        const Issued issued = issue(profile, number);
        // Asserted first because the field and the header bytes are read from the accreditation
        // below.
        ASSERT_EQ(issued.accreditation.size(), accreditation_size(profile));
        EXPECT_EQ(check_accreditation_bytes(*issued.authority, profile, issued.accreditation), Code::ok);
        const ByteView field = accreditation_field(profile, issued.accreditation);
        EXPECT_EQ(Bytes(field.begin(), field.end()), issued.field);
        EXPECT_EQ(issued.accreditation[kNumberAt], number);
        // The pair byte follows from the number: 9 stands for pair 0, and a key pair's own number
        // maps to itself.
        EXPECT_EQ(issued.accreditation[kPairAt], key_pair_of_accreditation(number));
        // Signing it again changes nothing the check looks at.
        EXPECT_EQ(check_accreditation_bytes(*issued.authority, profile,
                                            resealed(*issued.authority, profile, issued.accreditation)),
                  Code::ok);
    }
}

// Each change is signed again by the right authority, so the signature holds and the refusal has
// to come from the check of that field. Without resealing, every case would fail on the signature
// and prove nothing about the fields.
TEST_P(AccreditationTest, EachFieldIsCheckedOnItsOwn) {
    const Profile profile = GetParam();
    const Issued issued = issue(profile, 1);
    ASSERT_TRUE(issued.authority);
    const std::size_t field_at = kAccreditationHeaderSize;
    const std::size_t field_end = field_at + public_field_size(profile);
    // Several changes use values that are plausible alone. Pair 2 is wrong just because the number
    // is 1, while number 3 has no key pair at all. The last byte of the field is the low byte of
    // the modulus, which is odd, so flipping its lowest bit makes it even.
    const struct {
        const char *name;
        std::function<void(Bytes &)> change;
    } cases[] = {
        {"magic", [](Bytes &a) { a[kMagicAt] ^= 0x20; }},
        {"layout version", [](Bytes &a) { a[kVersionAt] = 2; }},
        {"accreditation number", [](Bytes &a) { a[kNumberAt] = 3; }},
        {"key pair of another number", [](Bytes &a) { a[kPairAt] = 2; }},
        {"usage bits", [](Bytes &a) { a[kUsageAt] ^= 4; }},
        {"modulus size", [](Bytes &a) { a[kBitsAt + 1] ^= 1; }},
        {"profile byte", [profile](Bytes &a) {
             // Takes the other profile's valid byte, so the refusal comes from the mismatch and
             // not from an unknown value.
             a[kProfileAt] = profile_byte(profile == Profile::short_key ? Profile::long_key : Profile::short_key);
         }},
        {"first reserved byte", [](Bytes &a) { a[kReservedAt] = 1; }},
        {"second reserved byte", [](Bytes &a) { a[kReservedAt + 1] = 1; }},
        {"field header", [field_at](Bytes &a) { a[field_at] ^= 1; }},
        {"even modulus", [field_end](Bytes &a) { a[field_end - 1] ^= 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time keeps the changes from adding up.
        Bytes changed = issued.accreditation;
        c.change(changed);
        EXPECT_EQ(check_accreditation_bytes(*issued.authority, profile, resealed(*issued.authority, profile, changed)),
                  Code::invalid_accreditation);
    }
}

// These changes are not resealed: they touch the signature, the byte before it, the total length,
// or the profile and authority used for the check.
TEST_P(AccreditationTest, SignatureLengthAndProfileAreChecked) {
    const Profile profile = GetParam();
    const Profile other = profile == Profile::short_key ? Profile::long_key : Profile::short_key;
    const Issued issued = issue(profile, 0);
    ASSERT_TRUE(issued.authority);
    const crypto::RsaKey &authority = *issued.authority;
    const std::size_t signed_size = kAccreditationHeaderSize + public_field_size(profile);

    Bytes flipped = issued.accreditation;
    flipped.back() ^= 1;
    EXPECT_EQ(check_accreditation_bytes(authority, profile, flipped), Code::invalid_accreditation);
    Bytes announced = issued.accreditation;
    // This byte lies after the signed part, so the signature does not protect it and the check has
    // to compare it by itself.
    announced[signed_size] ^= 1;
    EXPECT_EQ(check_accreditation_bytes(authority, profile, announced), Code::invalid_accreditation);
    Bytes longer = issued.accreditation;
    longer.push_back(0);
    EXPECT_EQ(check_accreditation_bytes(authority, profile, longer), Code::invalid_accreditation);
    const Bytes shorter(issued.accreditation.begin(), issued.accreditation.end() - 1);
    EXPECT_EQ(check_accreditation_bytes(authority, profile, shorter), Code::invalid_accreditation);
    EXPECT_EQ(check_accreditation_bytes(authority, profile, {}), Code::invalid_accreditation);
    // The accreditation is intact but has the wrong size for the other profile: 168 bytes against
    // 298.
    EXPECT_EQ(check_accreditation_bytes(authority, other, issued.accreditation), Code::invalid_accreditation);
    // Another authority's signature over the same bytes.
    std::unique_ptr<crypto::RsaKey> stranger;
    ASSERT_EQ(crypto::RsaKey::generate(key_bits(profile), stranger), Code::ok);
    // Layout and signature are both well formed here; what is wrong is the key that signed.
    EXPECT_EQ(check_accreditation_bytes(authority, profile, resealed(*stranger, profile, issued.accreditation)),
              Code::invalid_accreditation);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AccreditationTest, ::testing::Values(Profile::short_key, Profile::long_key),
                         [](const auto &info) { return info.param == Profile::short_key ? "Short" : "Long"; });

// The sizes and numbers every family's accreditations follow.
TEST(ProfileSizes, FollowTheKeySize) {
    // Each accreditation size is header, field, one byte and signature: 37 + 66 + 1 + 64 = 168 and
    // 37 + 132 + 1 + 128 = 298. The public field is 2 or 4 bytes longer than its modulus.
    const struct {
        Profile profile;
        int bits;
        std::size_t modulus, field, accreditation;
    } cases[] = {{Profile::short_key, 512, 64, 66, 168}, {Profile::long_key, 1024, 128, 132, 298}};
    for (const auto &c : cases) {
        EXPECT_EQ(key_bits(c.profile), c.bits);
        EXPECT_EQ(modulus_size(c.profile), c.modulus);
        EXPECT_EQ(public_field_size(c.profile), c.field);
        EXPECT_EQ(accreditation_size(c.profile), c.accreditation);
        EXPECT_EQ(accreditation_size(c.profile), kAccreditationHeaderSize + c.field + 1 + c.modulus);
        // Starts as the opposite profile, so a conversion that returned true without writing its
        // output would be caught.
        Profile read = c.profile == Profile::short_key ? Profile::long_key : Profile::short_key;
        ASSERT_TRUE(profile_from_byte(profile_byte(c.profile), read));
        EXPECT_EQ(read, c.profile);
        ASSERT_TRUE(profile_from_bits(c.bits, read));
        EXPECT_EQ(read, c.profile);
    }
    Profile profile = Profile::long_key;
    // Values outside the two profiles must return false, not fall back to one of them.
    EXPECT_FALSE(profile_from_byte(0, profile));
    EXPECT_FALSE(profile_from_byte(3, profile));
    EXPECT_FALSE(profile_from_bits(2048, profile));
    EXPECT_EQ(key_pair_of_accreditation(9), 0);
    // -1 means that the number belongs to no key pair; 0 cannot serve for that, being the pair of
    // number 9.
    EXPECT_EQ(key_pair_of_accreditation(3), -1);
    for (int pair : kKeyPairNumbers) EXPECT_EQ(key_pair_of_accreditation(pair), pair);
}

}  // namespace
}  // namespace corvsec::device
