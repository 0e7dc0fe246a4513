// The descriptor owner closes what it holds exactly once, and never what it
// gave up or handed on.
#include "core/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace corvsec {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Descriptor, ClosesOnceWhenDestroyedOrReset) {
    int fd = -1;
    {
        Descriptor owner(open_null());
        fd = owner.get();
        ASSERT_TRUE(owner.valid());
    }
    EXPECT_FALSE(is_open(fd));

    Descriptor owner(open_null());
    fd = owner.get();
    owner.reset();
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(owner.valid());
    owner.reset();  // nothing held: nothing closed
}

TEST(Descriptor, MoveHandsOnWithoutClosing) {
    Descriptor first(open_null());
    const int fd = first.get();
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    EXPECT_TRUE(is_open(fd));

    Descriptor third(open_null());
    const int replaced = third.get();
    third = std::move(second);  // closes what it held, takes the other
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(is_open(fd));
    third = std::move(third);
    EXPECT_TRUE(is_open(fd));
}

TEST(Descriptor, ReleaseGivesUpWithoutClosing) {
    int fd = -1;
    {
        Descriptor owner(open_null());
        fd = owner.release();
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
    EXPECT_FALSE(Descriptor(-5).valid());
}

}  // namespace
}  // namespace corvsec
