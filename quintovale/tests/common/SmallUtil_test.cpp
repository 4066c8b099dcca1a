// StringUtil::join, Stopwatch and GenericSessionCleanup.

#include "common/GenericSessionCleanup.h"
#include "common/Stopwatch.h"
#include "libtessel/Util/StringUtil.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

// The empty string in the middle still counts as an element, so two separators follow each other.
// A list has no random access and the raw array holds const char*, so join can rely on neither.
TEST(StringUtilJoin, SeparatorOnlyBetweenNeighbours)
{
    std::vector<std::string> three{"a", "", "c"};
    EXPECT_EQ(StringUtil::join(three.begin(), three.end(), ", "), "a, , c");
    std::list<std::string> one{"only"};
    EXPECT_EQ(StringUtil::join(one.begin(), one.end(), "--"), "only");
    std::vector<std::string> none;
    EXPECT_EQ(StringUtil::join(none.begin(), none.end(), ","), "");
    const char* raw[] = {"x", "y"};
    EXPECT_EQ(StringUtil::join(std::begin(raw), std::end(raw), ""), "xy");
}

namespace {
// Writes the inherited _start and _stop directly, so ms() can be checked against fixed times.
struct SetStopwatch : Stopwatch {
    SetStopwatch(time_t s0, long n0, time_t s1, long n1)
    {
        _start = {s0, n0};
        _stop = {s1, n1};
    }
};
} // namespace

TEST(Stopwatch, RoundsToNearestMillisecond)
{
    struct Row {
        time_t s0;
        long n0;
        time_t s1;
        long n1;
        std::int64_t want;
    };
    // 1499600 ns is 1.4996 ms and must give 1; rounding to microseconds first would make it 1.5
    // and then 2. From 10.9995 s to 11.001 s is 1.5 ms, which goes up to 2.
    const std::vector<Row> rows = {
        {10, 0, 10, 1499600, 1},
        {10, 0, 10, 1500000, 2},
        {10, 0, 10, 0, 0},
        {10, 0, 10, 499999, 0},
        // Nanoseconds that go backwards across a second boundary.
        {10, 999500000, 11, 1000000, 2},
        {10, 999000000, 12, 0, 1001},
        {1700000000, 123456789, 1700003600, 123456789, 3600000},
    };
    for (const auto& r : rows) {
        SetStopwatch sw(r.s0, r.n0, r.s1, r.n1);
        EXPECT_EQ(sw.ms(), r.want) << r.s0 << "." << r.n0 << " -> " << r.s1 << "." << r.n1;
    }
}

TEST(Stopwatch, MeasuresRealTime)
{
    Stopwatch sw;
    sw.start();
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    sw.stop();
    EXPECT_GE(sw.ms(), 20);
    // Loose enough for a busy machine, yet a result in microseconds, 20000 or more, would still
    // fail.
    EXPECT_LT(sw.ms(), 5000);
}

TEST(GenericSessionCleanup, RunsOnceWhenTheStorageDropsIt)
{
    int calls = 0;
    std::map<std::string, std::shared_ptr<RSStorage>> storage;
    storage["x"] = std::make_shared<GenericSessionCleanup>([&] { ++calls; });
    std::shared_ptr<RSStorage> other = storage["x"];
    // Drops only the map's reference; the function has to wait until other lets go as well.
    storage.clear();
    EXPECT_EQ(calls, 0); // still held elsewhere
    other.reset();
    EXPECT_EQ(calls, 1);
}

TEST(GenericSessionCleanup, EmptyFunctionDoesNothing)
{
    { GenericSessionCleanup c{std::function<void()>()}; }
    // Reaching this line is the check: calling an empty std::function throws, and an exception
    // that leaves a destructor ends the program.
    SUCCEED();
}

TEST(GenericSessionCleanup, ThrowingFunctionIsLoggedNotFatal)
{
    // Has to exist before the cleanup object dies at the inner brace, or the message would not be
    // captured.
    testsupport::CaptureChannel capture(Log::ERR);
    {
        GenericSessionCleanup c([] { throw std::runtime_error("disk gone"); });
    }
    bool seen = false;
    for (const auto& [level, text] : capture.got)
        seen = seen || (level == Log::ERR && text.find("disk gone") != std::string::npos);
    EXPECT_TRUE(seen);
}
