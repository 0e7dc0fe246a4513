// The per-thread failure record: the first check that fails is the one kept,
// an ok outcome records nothing, a clear forgets it, and another thread's
// failures are its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/failure.h"

namespace corvsec {
namespace {

Code innermost_check() { return CORVSEC_FAIL(Code::store_corrupt, "inner check"); }

Code passes_it_on() {
    CORVSEC_TRY(innermost_check());
    return Code::ok;
}

TEST(FailureRecord, KeepsTheFirstCheckThatFailedUntilCleared) {
    clear_failure();
    EXPECT_EQ(recorded_failure().code, Code::ok);
    EXPECT_EQ(CORVSEC_FAIL(Code::ok, "not a failure"), Code::ok);
    EXPECT_EQ(recorded_failure().code, Code::ok);

    const int line = __LINE__ - 13;  // innermost_check()'s line
    EXPECT_EQ(passes_it_on(), Code::store_corrupt);
    EXPECT_EQ(CORVSEC_FAIL(Code::file_error, "outer check"), Code::file_error);
    const Failure &failure = recorded_failure();
    EXPECT_EQ(failure.code, Code::store_corrupt);
    EXPECT_STREQ(failure.reason, "inner check");
    EXPECT_EQ(failure.line, line);
    EXPECT_NE(std::string(failure.file).find("core_failure_test.cpp"), std::string::npos) << failure.file;
    // A place starts after the last "/corvsec/" of the compiler's path, at
    // the library's own folders, never at the build machine's root.
    EXPECT_STREQ(detail::source_place("/home/build/src/corvsec/store/try_counter.cpp"), "store/try_counter.cpp");
    EXPECT_STREQ(detail::source_place("/srv/corvsec/checkout/corvsec/core/code.cpp"), "core/code.cpp");
    EXPECT_STREQ(detail::source_place("/srv/corvsecx/core/code.cpp"), "/srv/corvsecx/core/code.cpp");
    EXPECT_STREQ(detail::source_place("core/code.cpp"), "core/code.cpp");

    clear_failure();
    EXPECT_EQ(recorded_failure().code, Code::ok);
    EXPECT_EQ(recorded_failure().reason, nullptr);
}

TEST(FailureRecord, IsKeptPerThread) {
    clear_failure();
    EXPECT_EQ(CORVSEC_FAIL(Code::wrong_code, "this thread"), Code::wrong_code);
    std::thread other([] {
        EXPECT_EQ(recorded_failure().code, Code::ok);
        (void)CORVSEC_FAIL(Code::blocked, "other thread");
    });
    other.join();
    EXPECT_STREQ(recorded_failure().reason, "this thread");
    clear_failure();
}

}  // namespace
}  // namespace corvsec
