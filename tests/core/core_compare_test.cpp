// The constant-time comparison every code, tag and digest check relies on:
// equal only for the same length and the same bytes, wherever they differ.
#include <gtest/gtest.h>

#include <string>

#include "core/secret.h"
#include "support/test_support.h"

namespace corvsec {
namespace {

using support::view;

struct Comparison {
    const char *name;
    std::string a;
    std::string b;
    bool equal;
};

const Comparison kComparisons[] = {
    {"same", "1234", "1234", true},
    {"both_empty", "", "", true},
    {"first_byte_differs", "0234", "1234", false},
    {"last_byte_differs", "1235", "1234", false},
    {"only_the_high_bit_differs", "123\xb4", "1234", false},
    // A comparison of the common prefix alone would take these for equal.
    {"prefix_of_the_other", "123", "1234", false},
    {"other_is_its_prefix", "1234", "123", false},
    {"empty_and_not", "", "1", false},
    {"not_and_empty", "1", "", false},
    {"same_bytes_then_a_nul", std::string("1234\0", 5), "1234", false},
};

TEST(EqualConstantTime, TellsEqualBytesOfEqualLengthOnly) {
    for (const Comparison &c : kComparisons) {
        EXPECT_EQ(equal_constant_time(view(c.a), view(c.b)), c.equal) << c.name;
        EXPECT_EQ(equal_constant_time(view(c.b), view(c.a)), c.equal) << c.name << ", swapped";
    }
}

}  // namespace
}  // namespace corvsec
