// Where secrets live: SecretBytes storage comes from the secure heap, whose
// pages core dumps leave out, and falls back to the ordinary heap only when
// that heap cannot hold a request. (A sanitizer build keeps them on the
// ordinary heap, where overflows are caught.)
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/secret.h"

namespace {

using corvsec::SecretBytes;

// The VmFlags of the mapping of this process that holds `address`.
std::string mapping_flags(const void *address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-' &&
            line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

TEST(SecretMemory, SecretsLieInPagesCoreDumpsLeaveOut) {
    if (!corvsec::secrets_use_secure_heap()) GTEST_SKIP() << "secrets stay on the sanitizer's heap";
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{4096}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        SecretBytes secret(size, 0x5a);
        ASSERT_TRUE(corvsec::in_secure_heap(secret.data()));
        const std::string flags = mapping_flags(secret.data());
        ASSERT_FALSE(flags.empty());
        EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    }
}

TEST(SecretMemory, GrowingAndCopyingKeepTheBytes) {
    const bool secure = corvsec::secrets_use_secure_heap();
    SecretBytes secret;
    for (int i = 0; i < 5000; ++i) secret.push_back(static_cast<std::uint8_t>(i * 31));
    SecretBytes copy = secret;
    ASSERT_EQ(copy.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(copy[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i * 31));
    EXPECT_EQ(corvsec::in_secure_heap(copy.data()), secure);
}

TEST(SecretMemory, ARequestTheSecureHeapCannotHoldUsesTheOrdinaryHeap) {
    if (!corvsec::secrets_use_secure_heap()) GTEST_SKIP() << "secrets stay on the sanitizer's heap";
    SecretBytes large(std::size_t{8} << 20, 1);
    EXPECT_FALSE(corvsec::in_secure_heap(large.data()));
    EXPECT_EQ(large.back(), 1);
    // The secure heap still serves small requests afterwards.
    SecretBytes small(16, 2);
    EXPECT_TRUE(corvsec::in_secure_heap(small.data()));
}

}  // namespace
