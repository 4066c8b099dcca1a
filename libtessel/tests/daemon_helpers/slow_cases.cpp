// Cases that wait out the fixed real-time grace periods (15 s stop timeout,
// 10 s SIGKILL escalation); they carry the label "slow" and run in CI like
// the rest.

#include "HelperRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>

using helper::runHelper;
using helper::TempDir;

TEST(DaemonShutdownSlow, GivesUpAfterFifteenSecondsOnAProcessIgnoringSigint)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "shutdown", dir, {"ignored"});
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("result"), "0");
    double elapsed = std::atof(r.get("elapsed").c_str());
    EXPECT_GE(elapsed, 14.9);
    EXPECT_LT(elapsed, 20.0);
    // Cleaned up by the helper afterwards.
    EXPECT_EQ(r.get("target.status"), "signal 9");
}

namespace {

double number(const std::string& text)
{
    return std::atof(text.c_str());
}

// Pid and time of a child's end from the helper's "reaped" facts, which read
// "<pid> <exit|signal> <value> <time>".
struct End {
    std::string how;
    double at = -1;
};
End endOfChild(const helper::HelperResult& r, const std::string& child)
{
    std::string start = r.get(child + ".start"); // "<n> <pid> <time>"
    std::string pid = start.substr(start.find(' ') + 1);
    pid = pid.substr(0, pid.find(' '));
    for (const auto& line : r.all("reaped")) {
        if (line.rfind(pid + " ", 0) != 0)
            continue;
        End e;
        size_t last = line.rfind(' ');
        e.how = line.substr(pid.size() + 1, last - pid.size() - 1);
        e.at = number(line.substr(last + 1));
        return e;
    }
    return {};
}

} // namespace

TEST(ChildManagerSlow, StopRequestKillsAChildIgnoringSigtermAfterTenSeconds)
{
    TempDir dir;
    auto r = runHelper(QV_CHILD_HELPER, "stop-request", dir, {"stubborn"});
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    End b = endOfChild(r, "B");
    EXPECT_EQ(b.how, "signal 9");
    double waited = b.at - number(r.get("A.exit200"));
    EXPECT_GE(waited, 9.9);
    EXPECT_LT(waited, 15.0);
    EXPECT_EQ(r.all("log.WARNING"),
        std::vector<std::string>{"Waited 10.00 seconds. still childs active sending SIGKILL now."});
}

TEST(ChildManagerSlow, GracefulShutdownNeverEscalates)
{
    TempDir dir;
    auto r = runHelper(QV_CHILD_HELPER, "shutdown", dir, {"graceful-stubborn"});
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    // Both ignored SIGINT and were still there 11 seconds later, past any
    // SIGKILL escalation; the immediate stop that followed ended them.
    double fired = number(r.get("later.fired"));
    ASSERT_GT(fired, 0) << r.describe();
    EXPECT_GE(fired - number(r.get("shutdown")), 10.9);
    for (const char* child : {"A", "B"}) {
        SCOPED_TRACE(child);
        End e = endOfChild(r, child);
        EXPECT_EQ(e.how, "signal 15");
        EXPECT_GE(e.at, fired);
    }
    EXPECT_TRUE(r.all("log.WARNING").empty());
}
