// The cache of keys read from public-key fields: a field that comes again is
// served its key, and a field that differs from a held one in any byte is
// never served that one's key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/public_key_cache.h"
#include "support/test_rsa_keys.h"

namespace corvsec::crypto {
namespace {

using support::RsaKeysBySize;

class PublicKeyCacheTest : public RsaKeysBySize {
protected:
    Bytes field() const { return key().public_field(); }
};

TEST_P(PublicKeyCacheTest, RepeatedFieldIsServedTheKeyReadFirst) {
    PublicKeyCache cache(4);
    const Bytes first_copy = field();
    const Bytes second_copy = field();  // equal bytes at another address
    std::shared_ptr<const RsaKey> first, again;
    ASSERT_EQ(cache.key_of(first_copy, first), Code::ok);
    ASSERT_EQ(cache.key_of(second_copy, again), Code::ok);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(first->public_field(), first_copy);
    EXPECT_FALSE(first->has_private());
}

// Changes of a held field: each must give its own answer, never the held key.
struct FieldChange {
    const char *name;
    void (*apply)(Bytes &field);
};

const FieldChange kChanges[] = {
    {"first_header_byte", [](Bytes &f) { f[0] ^= 0x01; }},
    {"first_modulus_byte", [](Bytes &f) { f[f.size() == 66 ? 2 : 4] ^= 0x01; }},
    {"middle_modulus_byte", [](Bytes &f) { f[f.size() / 2] ^= 0x10; }},
    {"next_to_last_byte", [](Bytes &f) { f[f.size() - 2] ^= 0x80; }},
    {"last_byte", [](Bytes &f) { f.back() ^= 0x02; }},
    {"one_byte_more", [](Bytes &f) { f.push_back(0); }},
    {"one_byte_less", [](Bytes &f) { f.pop_back(); }},
    {"emptied", [](Bytes &f) { f.clear(); }},
};

TEST_P(PublicKeyCacheTest, ChangedFieldIsNeverServedTheHeldKey) {
    for (const FieldChange &change : kChanges) {
        SCOPED_TRACE(change.name);
        PublicKeyCache cache(4);
        std::shared_ptr<const RsaKey> held;
        ASSERT_EQ(cache.key_of(field(), held), Code::ok);
        Bytes changed = field();
        change.apply(changed);
        // Asked twice: the second answer may come from the cache, and must
        // still be the changed field's own.
        for (int ask = 0; ask < 2; ++ask) {
            std::shared_ptr<const RsaKey> answer;
            std::unique_ptr<RsaKey> direct;
            const Code expected = RsaKey::from_public_field(changed, direct);
            ASSERT_EQ(cache.key_of(changed, answer), expected);
            if (expected != Code::ok) {
                EXPECT_EQ(answer, nullptr);
                continue;
            }
            EXPECT_NE(answer.get(), held.get());
            EXPECT_EQ(answer->public_field(), changed);
        }
        // The held field is still served its own key.
        std::shared_ptr<const RsaKey> again;
        ASSERT_EQ(cache.key_of(field(), again), Code::ok);
        EXPECT_EQ(again.get(), held.get());
    }
}

TEST_P(PublicKeyCacheTest, FieldUsedLongestAgoMakesRoom) {
    PublicKeyCache cache(2);
    const Bytes a = key().public_field(), b = other().public_field();
    Bytes c = a;
    c[c.size() / 2] ^= 0x01;
    std::shared_ptr<const RsaKey> first_a, first_b, key_c, later_b, later_a;
    ASSERT_EQ(cache.key_of(a, first_a), Code::ok);
    ASSERT_EQ(cache.key_of(b, first_b), Code::ok);
    ASSERT_EQ(cache.key_of(c, key_c), Code::ok);  // a was used longest ago
    ASSERT_EQ(cache.key_of(b, later_b), Code::ok);
    ASSERT_EQ(cache.key_of(a, later_a), Code::ok);
    EXPECT_EQ(later_b.get(), first_b.get());
    EXPECT_NE(later_a.get(), first_a.get());  // read anew, the same field
    EXPECT_EQ(later_a->public_field(), a);
}

TEST_P(PublicKeyCacheTest, ThreadsAlternatingFieldsGetTheirOwnKeys) {
    PublicKeyCache cache(1);  // every switch of field replaces the entry
    const Bytes fields[2] = {key().public_field(), other().public_field()};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const Bytes &wanted = fields[(t + round) % 2];
                std::shared_ptr<const RsaKey> answer;
                if (cache.key_of(wanted, answer) != Code::ok || answer->public_field() != wanted) ++wrong;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothSizes, PublicKeyCacheTest, ::testing::Values(512, 1024), RsaKeysBySize::size_name);

}  // namespace
}  // namespace corvsec::crypto
