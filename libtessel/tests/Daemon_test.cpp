#include "HelperRunner.h"

#include "libtessel/Socket/Daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>

namespace daemon_test {

using helper::HelperResult;
using helper::runHelper;
using helper::TempDir;

namespace {

HelperResult daemonHelper(const std::string& scenario, const TempDir& dir, const std::vector<std::string>& args = {},
    const std::vector<std::string>* env = nullptr)
{
    return runHelper(QV_DAEMON_HELPER, scenario, dir, args, env);
}

} // namespace

TEST(DaemonSafeInit, RefusesSetuidUse)
{
    TempDir dir;
    auto r = daemonHelper("safeinit-setuid", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("result"), "0");
    EXPECT_EQ(r.get("error"), "running as setuid program (uid 1000 != euid 0)");
}

TEST(DaemonSafeInit, RefusesUserWithoutPasswordEntry)
{
    TempDir dir;
    auto r = daemonHelper("safeinit-nopasswd", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("result"), "0");
    EXPECT_EQ(r.get("error").rfind("can't get password file record for current user id 54321", 0), 0u) << r.get("error");
}

TEST(DaemonSafeInit, ReopensClosedStdoutAndClosesTheRest)
{
    TempDir dir;
    auto r = daemonHelper("safeinit-fds", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("result"), "1") << r.get("error");
    EXPECT_EQ(r.get("open"), "0,1,2");
    EXPECT_EQ(r.get("fd1.devnull"), "1");
    EXPECT_EQ(r.get("fd0.same"), "1");
    EXPECT_EQ(r.get("fd2.same"), "1");
    EXPECT_EQ(r.get("umask"), std::to_string(077));
}

TEST(DaemonCloseFds, KeepsListedAndLowerDescriptors)
{
    for (const char* mode : {"proc", "noproc"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        auto r = daemonHelper("closefds", dir, {mode});
        if (r.exitCode() == 77)
            GTEST_SKIP() << r.get("skip");
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        if (std::string(mode) == "noproc") {
            EXPECT_EQ(r.get("proc.present"), "0");
        }
        EXPECT_EQ(r.get("open"), "0,1,2,3,7");
    }
}

TEST(DaemonCleanEnv, BuildsExactEnvironment)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> keep;
        std::vector<std::string> expected;
    };
    const std::string ifs = "IFS= \t\n";
    const std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    const std::vector<Case> cases = {
        {"kept names in list order, unset ones skipped",
            {"LANG=C.UTF-8", "LANGUAGE=de", "TERM=xterm", "PATH=/opt/bin"}, {"HOME", "LANG"},
            {ifs, path, "LANG=C.UTF-8"}},
        {"a name is no prefix of another", {"LANGUAGE=de", "LANG_X=1"}, {"LANG"}, {ifs, path}},
        {"nor is a longer name taken for a shorter one", {"LANG=C"}, {"LANGUAGE"}, {ifs, path}},
        {"kept PATH replaces the fixed one", {"PATH=/opt/bin:/usr/bin", "X=1"}, {"PATH"},
            {ifs, "PATH=/opt/bin:/usr/bin"}},
        {"kept PATH that is not set means no PATH", {"X=1"}, {"PATH"}, {ifs}},
        {"kept IFS comes from the old environment", {"IFS=,", "B=2", "A=1"}, {"A", "IFS", "B"},
            {path, "A=1", "IFS=,", "B=2"}},
        {"first of duplicate entries wins", {"A=first", "A=second"}, {"A"}, {ifs, path, "A=first"}},
        {"empty keep list", {"A=1", "LD_PRELOAD=/tmp/x.so"}, {}, {ifs, path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto r = daemonHelper("cleanenv", dir, c.keep, &c.env);
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        EXPECT_EQ(r.all("env"), c.expected);
    }
}

TEST(DaemonCleanEnv, SecondCallReplacesAndCleanupRestoresTheOriginal)
{
    TempDir dir;
    const std::vector<std::string> env = {"A=1", "B=2", "PATH=/p"};
    auto r = daemonHelper("cleanenv-twice", dir, {}, &env);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    // The second call reads from the block of the first, then frees it.
    EXPECT_EQ(r.all("second"), (std::vector<std::string>{"IFS= \t\n", "B=2", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
    EXPECT_EQ(r.get("getenv.C"), "3");
    EXPECT_EQ(r.get("restored"), "1");
    EXPECT_EQ(r.get("open"), "");
}

TEST(DaemonDetach, LauncherReturnsOnlyAfterDaemonReportedStartup)
{
    TempDir dir;
    auto r = daemonHelper("detach", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    const std::string daemonPid = r.get("daemon.pid");
    EXPECT_EQ(r.get("daemon.isParent"), "1");
    EXPECT_EQ(r.get("daemon.fileBeforeDone"), daemonPid + "\n");
    EXPECT_EQ(r.get("daemon.cwd"), "/");
    EXPECT_EQ(r.get("daemon.sessionLeader"), "0");
    EXPECT_EQ(r.get("daemon.stdio.devnull"), "1");
    EXPECT_EQ(r.get("daemon.isParentAfterDone"), "1");
    EXPECT_EQ(r.get("intermediate.isParent"), "0");
    EXPECT_EQ(r.get("intermediate.sessionLeader"), "1");
    // The launcher can only know the daemon's pid from the start-up pipe,
    // which the daemon writes in detachDone().
    EXPECT_EQ(r.get("launcher.parentPid"), daemonPid);
    EXPECT_EQ(r.get("launcher.isParent"), "0");
    long before = r.indexOf("event", "daemon before detachDone");
    long returned = r.indexOf("launcher.returned", "1");
    ASSERT_GE(before, 0);
    ASSERT_GE(returned, 0);
    EXPECT_LT(before, returned);
    EXPECT_EQ(r.get("launcher.status"), "exit 0");
    // The launcher reaps the intermediate; only the daemon comes back here.
    EXPECT_EQ(r.all("descendant.status"), (std::vector<std::string>{"exit 0"}));
    // Removed by the daemon, the only process for which isParent() holds.
    EXPECT_EQ(r.get("pidfile.exists"), "0");
}

TEST(DaemonDetach, FailedPidUpdateTerminatesLauncher)
{
    TempDir dir;
    auto r = daemonHelper("detach", dir, {"fail-update"});
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("launcher.status"), "signal 15");
    EXPECT_EQ(r.get("daemon.exception"), "can't update PID file: pid_update: write(): File too large") << r.describe();
    EXPECT_FALSE(r.has("launcher.returned"));
}

TEST(DaemonShutdown, StopsAProcessThatEndsOnTheSignal)
{
    for (const char* mode : {"graceful", "immediate"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        auto r = daemonHelper("shutdown", dir, {mode});
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        EXPECT_EQ(r.get("result"), "1");
        EXPECT_EQ(r.get("target.status"), std::string("signal ") + (std::string(mode) == "graceful" ? "2" : "15"));
    }
}

TEST(DaemonShutdown, RefusesMissingProcessAndProcessGroups)
{
    // "zero" and "group" would signal whole process groups; the helper runs
    // in a group of its own, so a regression kills only the helper.
    for (const char* mode : {"nosuch", "zero", "group"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        auto r = daemonHelper("shutdown", dir, {mode});
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        EXPECT_EQ(r.get("exception"), std::string("kill() failed: ") + std::strerror(ESRCH));
        EXPECT_EQ(r.get("survived"), "1");
    }
}

TEST(DaemonState, IsParentInTheLoadingProcess)
{
    EXPECT_TRUE(Daemon::isParent());
    EXPECT_EQ(Daemon::parentPid(), ::getpid());
}

TEST(DaemonState, ResetMainThreadIdRecordsTheCallingThread)
{
    pthread_t main = Daemon::_mainThreadId;
    pthread_t seen{};
    std::thread t([&] {
        Daemon::resetMainThreadId();
        seen = Daemon::_mainThreadId;
        EXPECT_TRUE(pthread_equal(seen, pthread_self()));
    });
    t.join();
    Daemon::resetMainThreadId();
    EXPECT_TRUE(pthread_equal(Daemon::_mainThreadId, main));
}

TEST(DaemonState, IgnoreSignalsBlocksOnlyInTheCallingThread)
{
    std::thread t([] {
        Daemon::ignoreSignals({SIGUSR2, SIGPIPE, SIGQUIT});
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        EXPECT_TRUE(sigismember(&now, SIGUSR2));
        EXPECT_TRUE(sigismember(&now, SIGPIPE));
        EXPECT_TRUE(sigismember(&now, SIGQUIT));
        EXPECT_FALSE(sigismember(&now, SIGTERM));
    });
    t.join();
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGUSR2));
}

namespace {

// A fake argument area: strings back to back as the kernel lays them out,
// followed by an environment string that must never be touched.
struct ArgArea {
    explicit ArgArea(const std::vector<std::string>& args, const std::string& env = "ENV=keep")
    {
        for (const auto& a : args)
            bytes.insert(bytes.end(), a.c_str(), a.c_str() + a.size() + 1);
        envAt = bytes.size();
        bytes.insert(bytes.end(), env.c_str(), env.c_str() + env.size() + 1);
        size_t off = 0;
        for (const auto& a : args) {
            argv.push_back(bytes.data() + off);
            off += a.size() + 1;
        }
        argv.push_back(nullptr);
    }
    std::string area(size_t n) const { return std::string(bytes.data(), n); }
    std::string env() const { return std::string(bytes.data() + envAt); }

    std::vector<char> bytes;
    std::vector<char*> argv;
    size_t envAt = 0;
};

} // namespace

// The area of every test is gone after it; park the class on one that lives
// as long as the process.
class Proctitle_ : public ::testing::Test {
protected:
    void TearDown() override
    {
        static char parking[] = "/parking/prog";
        static char* argv[] = {parking, nullptr};
        Proctitle::init(1, argv);
    }
};

TEST_F(Proctitle_, TitleFitsCutOrUntouched)
{
    struct Case {
        const char* what;
        std::vector<std::string> args; // argument strings; their total size is the area
        std::string expected;          // the whole area afterwards
    };
    const std::string z(1, '\0');
    const std::vector<Case> cases = {
        {"9-byte area: cut with dots", {"/x/prog", ""}, "prog ..." + z},
        {"13-byte area: one short, cut", {"/usr/prog", "ab"}, "prog [ser..." + z},
        {"14-byte area fits exactly", {"/usr/bin/prog"}, "prog [server]" + z},
        {"larger area is zero-filled", {"/usr/bin/prog", "--config", "x"}, "prog [server]" + std::string(12, '\0')},
        {"7-byte area stays as it was", {"prog", "a"}, "prog" + z + "a" + z},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArgArea a(c.args);
        ASSERT_EQ(a.envAt, c.expected.size());
        Proctitle::init(static_cast<int>(c.args.size()), a.argv.data());
        EXPECT_EQ(Proctitle::programName(), "prog");
        Proctitle::set("%s [%s]", Proctitle::programName().c_str(), "server");
        EXPECT_EQ(a.area(c.expected.size()), c.expected);
        EXPECT_EQ(a.env(), "ENV=keep");
    }
}

TEST_F(Proctitle_, AreaGrowsOnlyOverAdjacentArguments)
{
    // argv[1] lies elsewhere: only argv[0] (8 bytes with its terminator) is
    // the area, so argv[1] stays untouched.
    std::vector<char> first = {'/', 'b', '/', 'p', 'r', 'o', 'g', '\0'};
    std::string elsewhere = "far-away";
    std::vector<char*> argv = {first.data(), elsewhere.data(), nullptr};
    Proctitle::init(2, argv.data());
    Proctitle::set("%s", "abcdefghijk");
    EXPECT_EQ(std::string(first.data(), 8), std::string("abcd...") + '\0');
    EXPECT_EQ(elsewhere, "far-away");

    // An argument that ends where argv[0] starts extends the area backwards.
    std::vector<char> buf = {'x', 'y', '\0', '/', 'p', 'r', 'o', 'g', '\0'};
    std::vector<char*> reversed = {buf.data() + 3, buf.data(), nullptr};
    Proctitle::init(2, reversed.data());
    Proctitle::set("%s", "12345678");
    EXPECT_EQ(std::string(buf.data(), 9), std::string("12345678") + '\0');
}

TEST_F(Proctitle_, InitWithoutArgumentsKeepsTheKnownArea)
{
    ArgArea a({"/usr/bin/prog"});
    Proctitle::init(1, a.argv.data());
    char* none[] = {nullptr};
    Proctitle::init(0, a.argv.data());
    Proctitle::init(1, none);
    EXPECT_EQ(Proctitle::programName(), "prog");
    Proctitle::set("%s", "t");
    EXPECT_EQ(a.area(14), std::string("t") + std::string(13, '\0'));
}

TEST(ProctitleThread, ThreadNameIsCutByTheKernel)
{
    std::thread t([] {
        Proctitle::threadName("worker-thread-number-one");
        char name[32] = {0};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        EXPECT_STREQ(name, "worker-thread-n");
    });
    t.join();
}

} // namespace daemon_test
