#include "common/Process.h"
#include "agent/platform/UidSwitchGuard.h"

#include "ProcessTestSupport.h"
#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using proctest::runUntil;
using testsupport::TempDir;

namespace {

// Counts how often the exit handler runs.
class CountingProcess : public Process {
public:
    using Process::Process;
    int exits = 0;

protected:
    void exitHandler(int pid, int status) override
    {
        ++exits;
        Process::exitHandler(pid, status);
    }
};

struct Ran {
    int code;
    std::string out;
    std::string err;
};

Ran runSh(const std::string& script, const std::string& input = "")
{
    EventLoop loop;
    std::string out, err;
    int code = Process::runCommand(loop, "sh", {"-c", script}, 30., out, input, &err);
    return {code, out, err};
}

// A runtime that starts a thread of its own in every forked child, as
// ThreadSanitizer does; set only while the test that needs it runs.
std::atomic<bool> helperThreadInChildren{false};

void startHelperThreadInChild()
{
    if (!helperThreadInChildren)
        return;
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) == 0)
        pthread_detach(t);
}

} // namespace

// A worker acting for a user starts a program: the child takes the user's
// identity for good through the C library, which signals every other thread
// of the child with a signal it keeps for itself. A child that had given
// that signal its default action first died of it (signal 33) whenever it
// had a second thread.
TEST(Process, ChildWithAHelperThreadTakesTheUsersIdentity)
{
    if (testsupport::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
    ASSERT_EQ(::geteuid(), 0u) << "the test runs as root";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, startHelperThreadInChild); });
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    Ran r{-2, "", ""};
    std::thread worker([&] {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        helperThreadInChildren = true;
        try {
            r = runSh("id -u; id -ru");
        } catch (const std::exception& e) {
            r.err = e.what(); // "sh: killed by signal 33" before the mend
        }
        helperThreadInChildren = false;
    });
    worker.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(uid) + "\n" + std::to_string(uid) + "\n");
}

TEST(Process, CollectsBothOutputsAndTheExitCode)
{
    Ran r = runSh("echo out; echo err >&2; printf more; exit 3");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out\nmore");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ExitBeforeOutputIsReadStillDeliversAllOutput)
{
    EventLoop loop;
    CountingProcess p(loop);
    p.exec("sh", {"-c", "echo early; echo late >&2"}, 30., {});
    // Wait for the exit without reaping, before any watcher is armed.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOWAIT), 0);
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    EXPECT_EQ(p.exits, 1);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.getStdout(), "early\n");
    EXPECT_EQ(p.getStderr(), "late\n");
}

TEST(Process, EndOfFileBeforeExitWaitsForTheExit)
{
    EventLoop loop;
    CountingProcess p(loop);
    // Closes both outputs and stays.
    p.exec("sh", {"-c", "echo bye; exec >&- 2>&-; exec sleep 30"}, 30., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return p.getStdout() == "bye\n"; }));
    for (int i = 0; i < 3 && p.isRunning(); ++i) {
        bool fired = false;
        EventWatcherTimer* t = loop.watchTimer(0.02, [&](int) { fired = true; }, false, true);
        while (!fired)
            loop.run();
        delete t;
    }
    EXPECT_TRUE(p.isRunning());
    EXPECT_EQ(p.exits, 0);
    p.signal(SIGTERM);
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    EXPECT_EQ(p.exits, 1);
    EXPECT_EQ(p.terminatingSignal(), SIGTERM);
    EXPECT_EQ(p.exitCode(), -1);
}

TEST(Process, ProgramThatCannotRunExits71WithItsReason)
{
    struct Case {
        const char* path;
        const char* err;
    };
    TempDir dir;
    const std::string plain = dir / "not-executable";
    ::close(::open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
    const std::string denied = plain + ": Permission denied\n";
    for (const Case& c : {Case{"/nonexistent/prog", "/nonexistent/prog: No such file or directory\n"},
                          Case{"qv-no-such-program", "qv-no-such-program: No such file or directory\n"},
                          Case{plain.c_str(), denied.c_str()}}) {
        EventLoop loop;
        std::string out, err;
        EXPECT_EQ(Process::runCommand(loop, c.path, {}, 30., out, "", &err), 71) << c.path;
        EXPECT_EQ(err, c.err);
    }
}

TEST(Process, InputLargerThanThePipeReachesTheChild)
{
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    EventLoop loop;
    std::string out;
    EXPECT_EQ(Process::runCommand(loop, "cat", {}, 30., out, input), 0);
    EXPECT_EQ(out, input);

    // An empty input is end of file at once.
    EXPECT_EQ(Process::runCommand(loop, "cat", {}, 30., out, ""), 0);
    EXPECT_EQ(out, "");
}

TEST(Process, ChildThatDoesNotReadItsInput)
{
    std::string input(4 * 1024 * 1024, 'x');
    // Exits without reading: the rest is dropped.
    Ran r = runSh("exit 0", input);
    EXPECT_EQ(r.code, 0);

    // Closes its input and stays: the write fails, is logged, and the
    // program is not killed by SIGPIPE.
    testsupport::CaptureChannel cap(Log::ERR);
    EventLoop loop;
    Process p(loop);
    p.exec("sh", {"-c", "exec 0<&-; echo closed; exec sleep 30"}, 30., {});
    p.writeStdin(input);
    p.startWatchers();
    auto logged = [&] {
        for (auto& [lvl, text] : cap.got)
            if (text == "Failed to write to process stdin: Broken pipe")
                return true;
        return false;
    };
    ASSERT_TRUE(runUntil(loop, [&] { return logged() && p.getStdout() == "closed\n"; }));
    p.signal(SIGKILL);
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    EXPECT_EQ(p.terminatingSignal(), SIGKILL);
    EXPECT_EQ(p.getStdout(), "closed\n");
}

TEST(Process, WriteAfterInputClosedOnlyLogs)
{
    testsupport::CaptureChannel cap(Log::DEBUG);
    EventLoop loop;
    Process p(loop);
    p.exec("cat", {}, 30., {});
    p.writeStdin("one");
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    p.writeStdin("two");
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0].first, Log::EMERG);
    EXPECT_EQ(cap.got[0].second, "Cannot write via STDIN to child process (already closed)");
    EXPECT_EQ(p.getStdout(), "one");
}

TEST(Process, TimeoutKillsAndRunCommandSaysSo)
{
    EventLoop loop;
    std::string out;
    EXPECT_EQ(testsupport::thrown([&] { Process::runCommand(loop, "sleep", {"30"}, 0.2, out, ""); }),
              "sleep: timed out after 0.200000 seconds");
    EXPECT_EQ(testsupport::thrown([&] { Process::runCommand(loop, "sh", {"-c", "kill -TERM $$"}, 30., out, ""); }),
              "sh: killed by signal 15");
}

// A killed child's descendant may hold the pipes open for long; the time
// limit must still end the run.
TEST(Process, TimeoutDoesNotWaitForDescendantsHoldingThePipes)
{
    EventLoop loop;
    CountingProcess p(loop);
    p.exec("sh", {"-c", "sleep 60 & echo $!; wait"}, 0.3, {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }, 20.));
    EXPECT_TRUE(p.timedOut());
    EXPECT_EQ(p.terminatingSignal(), SIGKILL);
    EXPECT_EQ(p.exits, 1);
    int grandchild = std::atoi(p.getStdout().c_str());
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, Argv0EnvironmentUmaskAndPriorities)
{
    EventLoop loop;
    {
        Process p(loop);
        p.exec("sh", {"-c", "cat /proc/$$/cmdline | tr '\\0' ' '"}, 30., {}, "shown-name");
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_EQ(p.getStdout(), "shown-name -c cat /proc/$$/cmdline | tr '\\0' ' ' ");
    }
    {
        setenv("QV_PARENT_ONLY", "1", 1);
        Process p(loop);
        p.exec("/usr/bin/env", {}, 30., {"A=1", "B=two words"});
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_EQ(p.getStdout(), "A=1\nB=two words\n");
        unsetenv("QV_PARENT_ONLY");
    }
    {
        Process p(loop);
        p.setUmask(027);
        p.exec("sh", {"-c", "umask"}, 30., {});
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_EQ(p.getStdout(), "0027\n");
    }
    {
        errno = 0;
        int base = getpriority(PRIO_PROCESS, 0);
        Process p(loop);
        p.exec("sh", {"-c", "nice; ionice"}, 30., {"PATH=/usr/bin:/bin"}, "", {}, 5, 3);
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_EQ(p.getStdout(), std::to_string(std::min(base + 5, 19)) + "\nbest-effort: prio 3\n");
    }
}

TEST(Process, AlternateDescriptorsAndKeptDescriptors)
{
    TempDir dir;
    EventLoop loop;
    {
        int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(outFd, 0);
        {
            int w = ::open((dir / "in").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(::write(w, "from-file\n", 10), 10);
            ::close(w);
        }
        int inFd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(inFd, 0);
        CountingProcess p(loop);
        p.setAlternateStdOutFd(outFd);
        p.setAlternateStdInFd(inFd);
        p.exec("sh", {"-c", "cat; echo to-file; echo err >&2"}, 30., {});
        // Handed over: closed in the parent.
        EXPECT_EQ(fcntl(outFd, F_GETFD), -1);
        EXPECT_EQ(fcntl(inFd, F_GETFD), -1);
        p.writeStdin("ignored"); // no input pipe
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_EQ(p.exits, 1);
        EXPECT_EQ(p.getStdout(), "");
        EXPECT_EQ(p.getStderr(), "err\n");
        EXPECT_EQ(testsupport::readFile(dir / "out"), "from-file\nto-file\n");
    }
    {
        int kept = ::open((dir / "kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(kept, 0);
        ASSERT_GE(other, 0);
        Process p(loop);
        std::string script = "echo kept >&" + std::to_string(kept) + "; echo leaked >&" + std::to_string(other);
        p.exec("sh", {"-c", script}, 30., {}, "", {kept});
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_EQ(testsupport::readFile(dir / "kept"), "kept\n");
        EXPECT_EQ(testsupport::readFile(dir / "other"), "");
        ::close(kept);
        ::close(other);
    }
}

// Workers start children while the loop thread runs: a child that ends at
// once must not have its exit taken by the loop before its watcher exists.
TEST(Process, ExecFromAnotherThreadNeverLosesAnExit)
{
    EventLoop loop;
    constexpr int kRuns = 300;
    std::vector<std::unique_ptr<CountingProcess>> procs;
    for (int i = 0; i < kRuns; ++i)
        procs.push_back(std::make_unique<CountingProcess>(loop));
    std::atomic<int> started{0};
    std::atomic<bool> failed{false};
    std::thread worker([&] {
        for (auto& p : procs) {
            try {
                p->exec("true", {}, 30., {});
                p->writeStdin("");
                p->startWatchers();
            } catch (...) {
                failed = true;
            }
            ++started;
        }
    });
    bool ok = runUntil(loop, [&] {
        if (started.load() < kRuns)
            return false;
        for (auto& p : procs)
            if (p->isRunning())
                return false;
        return true;
    });
    worker.join();
    ASSERT_FALSE(failed.load());
    ASSERT_TRUE(ok) << "an exit was lost";
    for (auto& p : procs) {
        EXPECT_EQ(p->exits, 1);
        EXPECT_EQ(p->exitCode(), 0);
    }
}

// A child that writes without end must not keep the loop thread from its
// other work.
TEST(Process, FloodingChildDoesNotStarveTheLoop)
{
    EventLoop loop;
    Process p(loop);
    p.exec("cat", {"/dev/zero"}, 30., {});
    p.startWatchers();
    // Ends it from a timer once the flood is under way: a starved loop
    // would never get there.
    bool fired = false;
    EventWatcherTimer* t = loop.watchTimer(0.005, [&](int) {
        if (p.getStdout().size() < (8u << 20))
            return;
        fired = true;
        p.signal(SIGKILL);
    }, true, true);
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    delete t;
    EXPECT_TRUE(fired);
    EXPECT_EQ(p.terminatingSignal(), SIGKILL);
}

namespace {

// Sets a disposition the C library's own call refuses for the signals it
// reserves; some CI runners start every process with those ignored.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

KernelSigaction kernelSigaction(int sig, const KernelSigaction& action)
{
    KernelSigaction old{};
    ::syscall(SYS_rt_sigaction, sig, &action, &old, sizeof action.mask);
    return old;
}

} // namespace

// A worker that blocks or ignores signals must not hand that on: the child
// still ends on SIGTERM and dies of a broken pipe like any program, even
// when the signals the C library reserves were ignored when we started.
TEST(Process, ChildStartsWithACleanSignalState)
{
    const KernelSigaction old32 = kernelSigaction(32, {SIG_IGN, 0, nullptr, 0});
    const KernelSigaction old33 = kernelSigaction(33, {SIG_IGN, 0, nullptr, 0});
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign {}, oldPipe {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe);

    EventLoop loop;
    Process p(loop);
    p.exec("sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; exec sleep 30"}, 30., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !p.getStdout().empty() && p.getStdout().back() == '\n' &&
                                            p.getStdout().find("SigIgn") != std::string::npos; }));
    p.signal(SIGTERM);
    ASSERT_TRUE(runUntil(loop, [&] { return !p.isRunning(); }));
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    kernelSigaction(32, old32);
    kernelSigaction(33, old33);
    EXPECT_EQ(p.getStdout(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(p.terminatingSignal(), SIGTERM);
}

TEST(Process, DestroyingARunningProcessKillsTheChild)
{
    EventLoop loop;
    int pid;
    {
        Process p(loop);
        p.exec("sleep", {"30"}, 30., {});
        p.startWatchers();
        pid = p.pid();
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
}

TEST(Process, MovedBeforeExecKeepsItsSettings)
{
    EventLoop loop;
    Process a(loop, true, "group");
    Process b(std::move(a));
    EXPECT_TRUE(b.isBlocking());
    EXPECT_EQ(b.key(), "group");
    EXPECT_EQ(a.key(), "");
    b.exec("sh", {"-c", "echo moved"}, 30., {});
    b.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !b.isRunning(); }));
    EXPECT_EQ(b.getStdout(), "moved\n");
}
