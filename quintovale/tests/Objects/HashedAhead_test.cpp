// Secrets hashed ahead of their save: the hash made ahead is the one the save
// takes, once; and however many threads hash at once, no more than the hash
// slots run, so that readers keep a core of the ones the panel may run on.

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Users/PasswordHash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Objects::HashedAhead;

std::atomic<int> gRunning{0};
std::atomic<int> gMostAtOnce{0};
std::atomic<int> gMade{0};

// A real hash of the panel's kind, counted while it runs.
std::string countedHash(const std::string& secret)
{
    const int now = ++gRunning;
    int most = gMostAtOnce.load();
    while (now > most && !gMostAtOnce.compare_exchange_weak(most, now)) {
    }
    std::string out = PasswordHash::pbkdf2(secret, {1, 2, 3, 4, 5, 6, 7, 8}, 100000);
    --gRunning;
    ++gMade;
    return out + ":" + std::to_string(gMade.load());
}

TEST(HashedAhead, TheSaveTakesTheHashMadeAheadOnceAndMakesItsOwnAfter)
{
    gMade = 0;
    const HashedAhead ahead(&countedHash, nlohmann::json{{"user", {{"password", "s3cret"}}}}, {"user", "password"});
    EXPECT_EQ(gMade.load(), 1);
    const std::string first = HashedAhead::take(&countedHash, "s3cret");
    EXPECT_EQ(gMade.load(), 1) << "the save hashed again";
    // A second row with the same secret gets a hash of its own.
    const std::string second = HashedAhead::take(&countedHash, "s3cret");
    EXPECT_EQ(gMade.load(), 2);
    EXPECT_NE(first, second);
    // Nothing made for another secret, an empty one or a path with no string.
    const HashedAhead none(&countedHash, nlohmann::json{{"user", {{"password", 42}}}}, {"user", "password"});
    const HashedAhead empty(&countedHash, std::string());
    EXPECT_EQ(gMade.load(), 2);
}

TEST(HashedAhead, NoMoreHashesRunAtOnceThanTheSlots)
{
    gRunning = 0;
    gMostAtOnce = 0;
    const unsigned slots = HashedAhead::slotCount();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4 * slots + 4; ++i)
        threads.emplace_back([i] {
            const HashedAhead ahead(&countedHash, "secret" + std::to_string(i));
            // A login's check takes a slot of the same kind.
            const HashedAhead::Slot slot;
            ++gRunning;
            int most = gMostAtOnce.load();
            while (gRunning > most && !gMostAtOnce.compare_exchange_weak(most, gRunning)) {
            }
            PasswordHash::pbkdf2("login", {1, 2, 3, 4, 5, 6, 7, 8}, 100000);
            --gRunning;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(gMostAtOnce.load(), static_cast<int>(slots));
    EXPECT_GE(gMostAtOnce.load(), 1);
}

// The slots follow the cores the process may run on, one left for the rest:
// a panel confined to two cores hashes one password at a time.
TEST(HashedAhead, TheSlotsAreTheCoresThePanelMayUseLessOne)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            cores.push_back(c);
    struct Case {
        size_t cores;
        unsigned slots;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {5, 4}, {8, 4}};
    for (const Case& c : cases) {
        if (cores.size() < c.cores)
            continue;
        unsigned got = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < c.cores; ++i)
                CPU_SET(cores[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0)
                got = HashedAhead::slotCount();
        });
        t.join();
        EXPECT_EQ(got, c.slots) << c.cores << " cores";
    }
}

} // namespace
