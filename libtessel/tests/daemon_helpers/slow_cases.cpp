// Cases that wait out real grace periods of the Parts' fixed timings; they
// carry the label "slow" and run in CI like the rest.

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
