/*
 * Runs scenarios of a helper program that switches its own user and group ids, then compares the
 * ids, group lists, return values and error lines it reports. The switching happens in the helper
 * process, so the test process keeps its own ids. A test first asserts exit code 0 and only then
 * reads the results by key.
 */
#include "HelperRunner.h"

#include <gtest/gtest.h>

#include <cstring>

namespace changeuser_test {

using helper::runHelper;
using helper::TempDir;

// Every case switches the ids of a helper process (the tests run as root).

TEST(ChangeUser, TemporarySwitchAndRestore)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "cu-temp", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("change"), "1");
    // Real ids stay root so that the switch can be undone.
    EXPECT_EQ(r.get("switched.uids"), "0,65534,65534");
    EXPECT_EQ(r.get("switched.gids"), "0,65534,65534");
    EXPECT_EQ(r.get("switched.groups"), "65534");
    EXPECT_EQ(r.get("restore"), "1");
    EXPECT_EQ(r.get("restored.uids"), "0,0,0");
    EXPECT_EQ(r.get("restored.gids"), "0,0,0");
    EXPECT_EQ(r.get("restored.groups"), r.get("before.groups"));
    // The literal list is checked as well, so two values that are equal but both wrong can't pass.
    EXPECT_EQ(r.get("restored.groups"), "0,4,24");
}

// After a permanent switch none of the three ids is 0 any more, so going back to effective id 0
// fails with -1 for the user and for the group.
TEST(ChangeUser, PermanentSwitchCannotBeUndone)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "cu-perm", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("change"), "1");
    EXPECT_EQ(r.get("switched.uids"), "65534,65534,65534");
    EXPECT_EQ(r.get("switched.gids"), "65534,65534,65534");
    EXPECT_EQ(r.get("switched.groups"), "65534");
    EXPECT_EQ(r.get("seteuid0"), "-1");
    EXPECT_EQ(r.get("setegid0"), "-1");
    EXPECT_EQ(r.get("again"), "0");
    // The second switch stops at the group step: a process that gave up root may not take on
    // another group id.
    EXPECT_EQ(r.get("log.ERR"), std::string("Can't change group id: ") + std::strerror(EPERM));
}

TEST(ChangeUser, SwitchToCurrentIdsOnlyReducesGroups)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "cu-same", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("change"), "1");
    EXPECT_EQ(r.get("after.uids"), "0,0,0");
    EXPECT_EQ(r.get("after.gids"), "0,0,0");
    // The ids are the ones already held, so the visible effect is the group list shrunk to group
    // 0.
    EXPECT_EQ(r.get("after.groups"), "0");
    EXPECT_FALSE(r.has("log.ERR"));
}

TEST(ChangeUser, RestoreReturnsToTheLastSavedIdentity)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "cu-twice", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("first"), "1");
    EXPECT_EQ(r.get("second"), "1");
    EXPECT_EQ(r.get("second.uids"), "0,65534,65534");
    EXPECT_EQ(r.get("restore"), "1");
    // Back to the ids of the first switch, not to those before it.
    EXPECT_EQ(r.get("restored.uids"), "0,0,0");
    EXPECT_EQ(r.get("restored.gids"), "4,4,4");
    EXPECT_EQ(r.get("restored.groups"), "4");
}

TEST(ChangeUser, RestoreWithoutSwitchFails)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "cu-restore-none", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    // With nothing saved, the restore reports failure, leaves the user ids alone and logs no
    // error.
    EXPECT_EQ(r.get("restore"), "0");
    EXPECT_EQ(r.get("after.uids"), "0,0,0");
    EXPECT_FALSE(r.has("log.ERR"));
}

TEST(ChangeUser, ByName)
{
    // args are the user and the group name handed to the helper. The rows with an unknown name
    // expect 0,0,0: a failed lookup of either name must leave the group ids as they were.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* change;
        const char* gids; // effective ids after the call
        const char* error;
    };
    const Case cases[] = {
        {"empty group: primary group", {"nobody", ""}, "1", "0,65534,65534", nullptr},
        {"named group", {"nobody", "daemon"}, "1", "0,1,1", nullptr},
        {"unknown user", {"no-such-user-qv", ""}, "0", "0,0,0", "Can't get user id for user 'no-such-user-qv': user not found"},
        {"unknown group", {"nobody", "no-such-group-qv"}, "0", "0,0,0",
            "Can't get group id for group 'no-such-group-qv': group not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto r = runHelper(QV_DAEMON_HELPER, "cu-name", dir, c.args);
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        EXPECT_EQ(r.get("change"), c.change);
        EXPECT_EQ(r.get("after.gids"), c.gids);
        // A null error means that no error line may exist at all.
        if (c.error) {
            EXPECT_EQ(r.get("log.ERR"), c.error);
        } else {
            EXPECT_FALSE(r.has("log.ERR"));
        }
    }
}

} // namespace changeuser_test
