// The owned descriptor: exactly one close per descriptor, whichever way the
// ownership went (moved, released, reset, assigned over).

#include "libtessel/Util/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, OwnershipMovesAndEndsInOneClose)
{
    const int a = openNull();
    const int b = openNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        UniqueFd first(a);
        UniqueFd moved(std::move(first));
        EXPECT_EQ(first.fd, -1);
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.get(), a);

        // Assigning over an owner closes what it held.
        UniqueFd other(b);
        other = std::move(moved);
        EXPECT_FALSE(isOpen(b));
        EXPECT_EQ(other.fd, a);
        EXPECT_EQ(moved.fd, -1);

        // A vector that grows moves its owners without closing them.
        std::vector<UniqueFd> many;
        many.push_back(std::move(other));
        for (int i = 0; i < 16; ++i)
            many.emplace_back(-1);
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));
}

TEST(UniqueFd, ReleaseAndResetHandOverWithoutADoubleClose)
{
    const int a = openNull();
    ASSERT_GE(a, 0);
    int kept = -1;
    {
        UniqueFd owner(a);
        kept = owner.release();
        EXPECT_EQ(owner.fd, -1);
    }
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor is the caller's";
    {
        UniqueFd owner(kept);
        owner.reset(kept);
        EXPECT_TRUE(isOpen(kept)) << "taking the descriptor it holds closes nothing";
        owner.reset();
        EXPECT_FALSE(isOpen(kept));
        EXPECT_EQ(owner.fd, -1);
    }
}

} // namespace
