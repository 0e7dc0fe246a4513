// Secret storage is wiped, every byte of it, before it goes back to a heap:
// on the secure heap, on the ordinary heap it falls back to when the secure
// one is full, through SecretBytes as it grows, and in SecretScratch's inline
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/secret.h"
#include "core/test_seams.h"

namespace corvsec {
namespace {

constexpr std::size_t kSizes[] = {1, 15, 16, 100, 1024, 4097, 65536};
constexpr std::uint8_t kFill = 0xa5;

bool all_zero(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Every block released while it watches: its size, and whether each of its
// bytes was zero when it was handed back.
struct Released {
    std::size_t size;
    bool wiped;
};
std::vector<Released> released;

void record_release(const void *data, std::size_t size) { released.push_back({size, all_zero(data, size)}); }

class SecretWipe : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        released.reserve(64);  // no reallocation inside the observer
        detail::observe_secret_release_for_testing(&record_release);
    }
    void TearDown() override { detail::observe_secret_release_for_testing(nullptr); }

    // Allocates, fills and releases a block of each size, from the heap
    // `secure` says; every released block must be wiped whole.
    static void check_release_wipes(bool secure) {
        for (std::size_t size : kSizes) {
            SCOPED_TRACE(size);
            released.clear();
            void *block = allocate_secret(size);
            ASSERT_EQ(in_secure_heap(block), secure);
            std::memset(block, kFill, size);
            release_secret(block, size);
            ASSERT_EQ(released.size(), 1u);
            EXPECT_EQ(released[0].size, size);
            EXPECT_TRUE(released[0].wiped);
        }
    }
};

// Takes every block the secure heap has left, largest first, so that
// allocate_secret has to fall back to the ordinary heap; gives them back when
// destroyed.
class SecureHeapFiller {
public:
    SecureHeapFiller() {
        for (std::size_t size = std::size_t{1} << 21; size >= 16;) {
            void *block = allocate_secret(size);
            if (in_secure_heap(block)) {
                blocks_.emplace_back(block, size);
                continue;
            }
            release_secret(block, size);
            size /= 2;
        }
    }
    ~SecureHeapFiller() {
        for (auto [block, size] : blocks_) release_secret(block, size);
    }
    SecureHeapFiller(const SecureHeapFiller &) = delete;
    SecureHeapFiller &operator=(const SecureHeapFiller &) = delete;

private:
    std::vector<std::pair<void *, std::size_t>> blocks_;
};

TEST_F(SecretWipe, WipeClearsEveryByte) {
    for (std::size_t size : kSizes) {
        std::vector<std::uint8_t> bytes(size + 2, kFill);
        wipe(bytes.data() + 1, size);
        EXPECT_TRUE(all_zero(bytes.data() + 1, size)) << size;
        EXPECT_EQ(bytes.front(), kFill) << size;  // and nothing beside
        EXPECT_EQ(bytes.back(), kFill) << size;
    }
}

TEST_F(SecretWipe, ReleaseClearsEveryByteOnTheSecureHeap) {
    if (!secrets_use_secure_heap()) GTEST_SKIP() << "secrets stay on the sanitizer's heap";
    check_release_wipes(true);
}

TEST_F(SecretWipe, ReleaseClearsEveryByteOnTheOrdinaryHeapWhenTheSecureOneIsFull) {
    SecureHeapFiller full;
    check_release_wipes(false);
    // A request larger than the whole secure heap goes there too.
    released.clear();
    const std::size_t huge = std::size_t{4} << 20;
    void *block = allocate_secret(huge);
    EXPECT_FALSE(in_secure_heap(block));
    std::memset(block, kFill, huge);
    release_secret(block, huge);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].wiped);
}

TEST_F(SecretWipe, GrowingSecretBytesWipesEveryBlockItLeaves) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "secure heap full" : "secure heap free");
        std::optional<SecureHeapFiller> filler;
        if (full) filler.emplace();
        released.clear();
        {
            SecretBytes secret;
            for (int i = 0; i < 5000; ++i) secret.push_back(kFill);
        }
        ASSERT_GT(released.size(), 3u);  // several blocks as it grew, and the last one
        for (const Released &block : released) EXPECT_TRUE(block.wiped) << block.size;
    }
}

TEST_F(SecretWipe, ScratchWipesWhatItHeld) {
    // Inline bytes: the object's own storage is looked at once it is gone.
    for (std::size_t used : {std::size_t{1}, std::size_t{100}, SecretScratch::kInlineSize}) {
        alignas(SecretScratch) unsigned char storage[sizeof(SecretScratch)];
        auto *scratch = new (storage) SecretScratch(SecretScratch::kInlineSize);
        const std::size_t at = static_cast<std::size_t>(scratch->data() - reinterpret_cast<std::uint8_t *>(storage));
        std::memset(scratch->data(), kFill, used);
        scratch->mark_used(used);
        scratch->~SecretScratch();
        EXPECT_TRUE(all_zero(storage + at, used)) << used;
    }
    // Larger scratch comes from the secret heap and is wiped whole.
    released.clear();
    {
        SecretScratch scratch(SecretScratch::kInlineSize + 1);
        std::memset(scratch.data(), kFill, scratch.size());
        scratch.mark_used(1);
    }
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].size, SecretScratch::kInlineSize + 1);
    EXPECT_TRUE(released[0].wiped);
}

}  // namespace
}  // namespace corvsec
