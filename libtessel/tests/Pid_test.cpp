/*
 * Exercises Pid in two ways: the first tests build Pid objects inside the test process, and the
 * PidProcesses tests start helper programs, since a lock held by another process can't be staged
 * from one process alone. Each test works in a TempDir of its own and compares the file or the
 * error text with an exact expected string. The helpers report their findings as named values,
 * which are read with r.get() once the exit code is known to be 0.
 */
#include "HelperRunner.h"

#include "libtessel/Socket/Pid.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pid_test {

using helper::runHelper;
using helper::readFile;
using helper::TempDir;
using helper::thrown;

namespace {

// Pid reports the resolved name, so a temporary directory reached through a symbolic link would
// make the expected strings differ. If realpath() fails, the path comes back unchanged.
std::string canonical(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : path;
}

std::string ownPidLine()
{
    return std::to_string(::getpid()) + "\n";
}

void writeFile(const std::string& path, const std::string& content)
{
    // The unnamed stream truncates the file and is destroyed at the end of the statement, so the
    // content is flushed before the next line of a test runs.
    std::ofstream(path) << content;
}


} // namespace

TEST(Pid, CreatesFileWithOwnPid)
{
    TempDir dir;
    const std::string path = canonical(dir.path()) + "/p.pid";
    {
        Pid pid(path);
        EXPECT_EQ(pid.getFilename(), path);
        EXPECT_GE(pid.getFD(), 0);
        EXPECT_EQ(readFile(path), ownPidLine());
        // Programs the service runs must not inherit the lock's descriptor.
        EXPECT_TRUE(::fcntl(pid.getFD(), F_GETFD) & FD_CLOEXEC);
    }
    // The destructor only drops the lock; the file stays for remove().
    EXPECT_EQ(readFile(path), ownPidLine());
}

TEST(Pid, TakesOverStaleFileOfCrashedInstance)
{
    TempDir dir;
    const std::string path = canonical(dir.path()) + "/p.pid";
    // A longer pid than ours: no digit of it may survive.
    writeFile(path, "4194303\n");
    // The stale line is 8 bytes long. Overwriting it with a shorter pid but without truncating
    // would leave a tail behind, which the exact comparison below catches.
    Pid pid(path);
    EXPECT_EQ(readFile(path), ownPidLine());
}

TEST(Pid, RelativePathBecomesAbsoluteAndIsRemovedAsSuch)
{
    TempDir dir;
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Pid pid("rel.pid");
    // Leaving the directory before remove() is the point: a name kept as "rel.pid" would now mean
    // /rel.pid, and the file in the temporary directory would stay.
    ASSERT_EQ(::chdir("/"), 0);
    const std::string expected = canonical(dir.path()) + "/rel.pid";
    EXPECT_EQ(pid.getFilename(), expected);
    pid.remove();
    EXPECT_NE(::access(expected.c_str(), F_OK), 0);
    ASSERT_EQ(::chdir(old), 0);
}

TEST(Pid, RefusesWhatIsNoPlainFile)
{
    TempDir dir;
    const std::string base = canonical(dir.path());
    writeFile(base + "/target", "1\n");
    ASSERT_EQ(::mkdir((base + "/dir.pid").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((base + "/target").c_str(), (base + "/link.pid").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/missing").c_str(), (base + "/dangling.pid").c_str()), 0);
    ASSERT_EQ(::mkfifo((base + "/fifo.pid").c_str(), 0644), 0);
    for (const char* name : {"dir.pid", "link.pid", "dangling.pid", "fifo.pid"}) {
        SCOPED_TRACE(name);
        const std::string path = base + "/" + name;
        EXPECT_EQ(thrown([&] { Pid pid(path); }), "Existing PID file " + path + " is not a regular file");
    }
    // Neither link target was created or written.
    EXPECT_EQ(readFile(base + "/target"), "1\n");
    // access() follows links, so the target's own path is checked here. It would exist if opening
    // dangling.pid had created it.
    EXPECT_NE(::access((base + "/missing").c_str(), F_OK), 0);
}

TEST(Pid, MissingDirectoryIsReportedByThePathResolution)
{
    TempDir dir;
    const std::string path = dir.path() + "/no/such/p.pid";
    // The path is deliberately not canonical: resolution fails before there is a resolved name, so
    // the message carries the path as given.
    std::string text = thrown([&] { Pid pid(path); });
    EXPECT_EQ(text, path + ": realpath() failed: " + std::strerror(ENOENT));
}

TEST(Pid, UpdateAfterCloseFails)
{
    TempDir dir;
    Pid pid(dir.path() + "/p.pid");
    pid.close();
    EXPECT_EQ(pid.getFD(), -1);
    EXPECT_FALSE(pid.update());
    EXPECT_EQ(pid.getError(), "PID file not opened");
    // A second close() meets a descriptor that is already -1 and has to be harmless.
    pid.close();
}

TEST(Pid, UpdateByCreatorRewritesWithoutRelocking)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.pid";
    Pid pid(path);
    writeFile(path, "999999999\n");
    EXPECT_TRUE(pid.update()) << pid.getError();
    EXPECT_EQ(readFile(path), ownPidLine());
}

TEST(PidProcesses, SecondInstanceIsRefusedWhileTheFirstHoldsTheLock)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "pid-locked", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    const std::string path = canonical(dir.path()) + "/l.pid";
    // The refused instance learns the holder's pid from the file, so the message is only right if
    // the file was left untouched.
    EXPECT_EQ(r.get("second.exception"), "Can't lock PID file " + path + " - already in use by PID " + r.get("holder"));
    // The refused start left the holder's pid in place.
    EXPECT_EQ(r.get("content"), r.get("holder") + "\n");
    // Once the holder is gone its file is stale and taken over.
    EXPECT_EQ(r.get("third.content"), r.get("self") + "\n");
}

TEST(PidProcesses, UpdateRefusedWhileAnotherProcessHoldsTheLock)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "pid-update-other", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("update.result"), "0");
    EXPECT_EQ(r.get("update.error"),
        "Can't lock PID file, already in use by PID " + r.get("other") + " (program already running?)");
}

TEST(PidProcesses, UpdateWaitsForTheCreatorToLetGo)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "pid-update-waits", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("update.result"), "1") << r.get("update.error");
    EXPECT_EQ(r.get("update.content"), r.get("update.self") + "\n");
}

TEST(PidProcesses, FileSwappedDuringCreationIsRefused)
{
    struct Case {
        const char* mode;
        const char* expectedPrefix; // the name follows
        const char* expectedSuffix;
    };
    const std::string loop = std::strerror(ELOOP);
    const Case cases[] = {
        {"replace", "Race condition detected while creating PID file ", ""},
        {"created", "Race condition detected while creating PID file ", ""},
        // A link put in place after the check is not followed, so its target
        // is neither created nor written.
        {"symlink", "Can't open/create PID file ", ": "},
    };
    // A fresh directory for each mode keeps the r.pid of one case from being found by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        auto r = runHelper(QV_PID_RACE_HELPER, c.mode, dir);
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        // Without proof that the helper really swapped the file, the checks below would say
        // nothing about the race.
        ASSERT_EQ(r.get("swapped"), "1") << r.describe();
        std::string expected = c.expectedPrefix + canonical(dir.path()) + "/r.pid" + c.expectedSuffix;
        // Only this case ends in a system error, so its text is the prefix, the path, ": " and the
        // message for ELOOP.
        if (std::string(c.mode) == "symlink")
            expected += loop;
        EXPECT_EQ(r.get("exception"), expected);
        EXPECT_EQ(r.get("victim.exists"), "0");
    }
}

} // namespace pid_test
