#include "libtessel/Socket/EventLoop.h"

#include "SocketTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

using qvtest::runFor;
using qvtest::runUntil;

namespace {

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

void makeReadable(int fd)
{
    ASSERT_EQ(write(fd, "x", 1), 1);
}

} // namespace

TEST(EventLoop, WakeupFromAnotherThreadEndsTheWait)
{
    EventLoop loop;
    std::atomic<bool> woken{false};
    std::latch entering(1);
    std::thread t([&] {
        entering.wait();
        woken = true;
        loop.wakeup();
    });
    entering.count_down();
    loop.run(); // nothing but the wake-up watcher is active: this waits
    EXPECT_TRUE(woken);
    t.join();
}

// Start-up work that keeps the loop from running for a while (a schema
// upgrade, a slow database) must not cut short the first time-outs set
// after it: a command given 15 s was killed at once when the start took
// longer than that.
TEST(EventLoop, ATimerStartedAfterAStretchWithoutTheLoopRunsItsWholeTime)
{
    using namespace std::chrono_literals;
    EventLoop loop;
    runFor(loop, 0.02);
    std::this_thread::sleep_for(300ms);
    for (const bool oneShot : {false, true}) {
        bool fired = false;
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<EventWatcher> timer;
        if (oneShot)
            timer.reset(loop.watchTimerOneShot(0.2, [&](int) { fired = true; }));
        else
            timer.reset(loop.watchTimer(0.2, [&](int) { fired = true; }, false, true));
        ASSERT_TRUE(runUntil(loop, [&] { return fired; })) << oneShot;
        EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms) << oneShot;
        std::this_thread::sleep_for(300ms);
    }
}

// The worker-to-loop hand-off of a one-shot watcher: the loop deletes it
// after its callback, while the triggering thread may only just have left
// trigger(). Under ThreadSanitizer the order libev keeps must be visible.
TEST(EventLoop, OneShotAsyncTriggeredByAWorkerRunsOnceAndGoes)
{
    EventLoop loop;
    int calls = 0;
    for (int round = 0; round < 20; ++round) {
        EventWatcherAsync* w = loop.watchAsync([&] { ++calls; }, true);
        std::thread worker([w] { w->trigger(); });
        EXPECT_TRUE(runUntil(loop, [&] { return calls == round + 1; }));
        worker.join();
    }
    runFor(loop, 0.02);
    EXPECT_EQ(calls, 20);
}

TEST(EventLoop, QueuedSetStartsAStoppedWatcherAtTheNextRun)
{
    EventLoop loop;
    Pair p;
    int got = 0;
    EventWatcherIO* w = loop.watchIO(p.fd[0], 0, [&](int ev) { got = ev; });
    makeReadable(p.fd[1]);
    runFor(loop, 0.05);
    EXPECT_EQ(got, 0) << "a watcher made with no events is not started";

    w->set(EV_READ);
    EXPECT_TRUE(runUntil(loop, [&] { return got != 0; }));
    EXPECT_EQ(got, EV_READ);
    delete w;
}

TEST(EventLoop, DescriptorOfTheFirstSetSurvivesAnEventsOnlySet)
{
    EventLoop loop;
    Pair a, b;
    int calls = 0;
    EventWatcherIO* w = loop.watchIO(a.fd[0], 0, [&](int) { ++calls; });
    w->set(b.fd[0], EV_WRITE);
    w->set(EV_READ);
    makeReadable(b.fd[1]); // only the second pair has input
    EXPECT_TRUE(runUntil(loop, [&] { return calls > 0; }));
    delete w;
}

TEST(EventLoop, ChangeForADeletedWatcherIsDropped)
{
    EventLoop loop;
    Pair p;
    int calls = 0;
    EventWatcherIO* w = loop.watchIO(p.fd[0], 0, [&](int) { ++calls; });
    w->set(EV_READ);
    delete w;
    // A new watcher may take the same address; it must not inherit the change.
    EventWatcherIO* other = loop.watchIO(p.fd[0], 0, [&](int) { ++calls; });
    makeReadable(p.fd[1]);
    runFor(loop, 0.05);
    EXPECT_EQ(calls, 0);
    delete other;
}

TEST(EventLoop, FedEventSurvivesAChangeQueuedAfterIt)
{
    EventLoop loop;
    Pair p;
    std::vector<int> got;
    EventWatcherIO* w = loop.watchIO(p.fd[0], 0, [&](int ev) { got.push_back(ev); });
    // As a socket does when it re-delivers buffered input and turns read
    // interest on in one go.
    w->feed(EV_READ);
    w->set(EV_WRITE);
    EXPECT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0] & EV_READ, EV_READ);
    delete w;
}

TEST(EventLoop, OnlyTheLastOfSeveralChangesInOneIterationCounts)
{
    EventLoop loop;
    Pair p;
    int calls = 0;
    EventWatcherIO* w = loop.watchIO(p.fd[0], EV_READ, [&](int) { ++calls; });
    struct Step {
        const char* what;
        std::vector<int> sets;
        bool fires;
    };
    const Step steps[] = {
        {"off and on again", {0, EV_READ}, true},
        {"on and off again", {EV_READ, 0}, false},
        {"off, on, off", {0, EV_READ, 0}, false},
    };
    makeReadable(p.fd[1]); // stays readable: nobody reads it
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int events : step.sets)
            w->set(events);
        calls = 0;
        runFor(loop, 0.03);
        EXPECT_EQ(calls > 0, step.fires);
    }
    delete w;
}

TEST(EventLoop, NewDescriptorUnderTheNumberOfAClosedOneIsWatched)
{
    EventLoop loop;
    auto* first = new Pair;
    int number = first->fd[0];
    int calls = 0;
    EventWatcherIO* w = loop.watchIO(number, EV_READ, [&](int) { ++calls; });
    runFor(loop, 0.02);
    delete first; // the kernel forgets the old descriptor with it
    Pair second;
    ASSERT_TRUE(second.fd[0] == number || second.fd[1] == number) << "the number is taken again";
    int watched = second.fd[0] == number ? 0 : 1;
    // Same number, same events: still a new descriptor for the kernel.
    w->set(number, EV_READ);
    makeReadable(second.fd[1 - watched]);
    EXPECT_TRUE(runUntil(loop, [&] { return calls > 0; }));
    delete w;
}

TEST(EventLoop, LoopThreadIsTheOneInsideRun)
{
    EventLoop loop;
    EXPECT_FALSE(loop.isLoopThread()) << "outside run()";
    bool inCallback = false;
    bool fromWorker = true;
    EventWatcherOneShotTimer* t = loop.watchTimerOneShot(0., [&](int) {
        inCallback = loop.isLoopThread();
        std::thread worker([&] { fromWorker = loop.isLoopThread(); });
        worker.join();
    });
    ASSERT_TRUE(runUntil(loop, [&] { return inCallback; }));
    EXPECT_FALSE(fromWorker);
    EXPECT_FALSE(loop.isLoopThread());
    delete t;
}

TEST(EventLoop, ExceptionFromACallbackLeavesRunAndTheLoopGoesOn)
{
    EventLoop loop;
    EventWatcherOneShotTimer* bad = loop.watchTimerOneShot(0., [](int) { throw std::runtime_error("boom"); });
    try {
        runUntil(loop, [] { return false; }, 1.0);
        FAIL() << "exception did not leave run()";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    int fired = 0;
    EventWatcherOneShotTimer* good = loop.watchTimerOneShot(0., [&](int) { ++fired; });
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 1; }));
    delete bad;
    delete good;
}

TEST(EventLoop, EmptyCallbackThrowsBadFunctionCall)
{
    EventLoop loop;
    EventWatcherOneShotTimer* w = loop.watchTimerOneShot(0., nullptr);
    EXPECT_THROW(runUntil(loop, [] { return false; }, 1.0), std::bad_function_call);
    delete w;
}

TEST(EventLoop, BreakFromASignalCallbackEndsTheIteration)
{
    EventLoop loop;
    bool stop = false;
    EventWatcherSignal* s = loop.watchSignal(SIGUSR1, [&](int) {
        stop = true;
        loop.Break();
    });
    raise(SIGUSR1);
    int iterations = 0;
    while (!stop && iterations < 1000) {
        loop.run();
        ++iterations;
    }
    EXPECT_TRUE(stop);
    delete s;
}

TEST(EventLoop, IgnoredSignalStaysIgnoredAfterItsWatcherIsGone)
{
    signal(SIGPIPE, SIG_IGN);
    {
        EventLoop loop;
        EventWatcherSignal* s = loop.watchSignal(SIGPIPE, [](int) {});
        delete s;
    }
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

namespace {
volatile sig_atomic_t g_hupByOwnHandler = 0;
void ownHupHandler(int)
{
    g_hupByOwnHandler = 1;
}
} // namespace

TEST(EventLoop, LastSignalWatcherRestoresTheEarlierDisposition)
{
    g_hupByOwnHandler = 0;
    signal(SIGHUP, ownHupHandler);
    EventLoop loop;
    int second = 0;
    EventWatcherSignal* a = loop.watchSignal(SIGHUP, [](int) {});
    EventWatcherSignal* b = loop.watchSignal(SIGHUP, [&](int) { ++second; });
    delete a;
    raise(SIGHUP);
    EXPECT_TRUE(runUntil(loop, [&] { return second == 1; })) << "the second watcher still sees the signal";
    EXPECT_EQ(g_hupByOwnHandler, 0);
    delete b;
    raise(SIGHUP);
    EXPECT_EQ(g_hupByOwnHandler, 1);
    signal(SIGHUP, SIG_DFL);
}

TEST(EventLoop, DestructionDeletesTheWatchersStillRegistered)
{
    auto sentinel = std::make_shared<int>(0);
    {
        EventLoop loop;
        loop.watchTimer(10., [sentinel](int) {}, false, true);
        loop.watchAsync([sentinel] {}, false);
        EXPECT_EQ(sentinel.use_count(), 3);
    }
    EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(EventLoop, SecondLoopKeepsTheDefaultLoopAlive)
{
    auto first = std::make_unique<EventLoop>();
    EventLoop second;
    first.reset();
    int fired = 0;
    EventWatcherOneShotTimer* t = second.watchTimerOneShot(0.01, [&](int) { ++fired; });
    EXPECT_TRUE(runUntil(second, [&] { return fired == 1; }));
    delete t;
}

TEST(EventLoop, HasForkedDeletesTheParentsWatchersInTheChild)
{
    EventLoop loop;
    auto sentinel = std::make_shared<int>(0);
    EventWatcherTimer* parentTimer = loop.watchTimer(10., [sentinel](int) {}, false, true);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        loop.hasForked();
        if (sentinel.use_count() != 1)
            _exit(10);
        int fired = 0;
        EventWatcherOneShotTimer* t = loop.watchTimerOneShot(0., [&](int) { ++fired; });
        if (!runUntil(loop, [&] { return fired == 1; }, 2.0))
            _exit(11);
        delete t;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    delete parentTimer;
}

// ---------------------------------------------------------------- ignore-pid registry

namespace {

// A child that exits with `code` once its pipe is closed.
pid_t forkWaitingChild(int code, int& releaseFd)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        char c;
        while (read(p[0], &c, 1) > 0) {
        }
        _exit(code);
    }
    close(p[0]);
    releaseFd = p[1];
    return pid;
}

// Lets the child exit while SIGCHLD is blocked and waits for it without
// reaping, so the library's handler cannot reap it before we look; the
// pending signal is then delivered as sigprocmask unblocks it, on this
// (only) thread, before the call returns.
void waitForExitThenLetHandlerRun(pid_t pid, int releaseFd)
{
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &chld, &old), 0);
    close(releaseFd);
    siginfo_t info {};
    int r;
    do {
        r = waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    ASSERT_EQ(r, 0) << strerror(errno);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
}

} // namespace

TEST(EventLoopIgnorePid, HandlerReapsARegisteredChildAndKeepsItsStatus)
{
    int release = -1;
    pid_t pid = forkWaitingChild(7, release);
    ASSERT_GT(pid, 0);
    EventLoop::registerIgnorePid(pid);
    waitForExitThenLetHandlerRun(pid, release);

    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    auto st = EventLoop::getIgnoredStatus(pid);
    EXPECT_TRUE(st.first);
    ASSERT_TRUE(WIFEXITED(st.second));
    EXPECT_EQ(WEXITSTATUS(st.second), 7);
    EventLoop::releaseIgnorePid(pid);
    EXPECT_THROW(EventLoop::getIgnoredStatus(pid), std::out_of_range);
}

TEST(EventLoopIgnorePid, ChildReapedBeforeRegistrationReportsNotExited)
{
    int release = -1;
    pid_t pid = forkWaitingChild(3, release);
    ASSERT_GT(pid, 0);
    close(release);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EventLoop::registerIgnorePid(pid);
    errno = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(EventLoop::getIgnoredStatus(pid), std::make_pair(false, 0));
    EventLoop::releaseIgnorePid(pid);
}

TEST(EventLoopIgnorePid, RegisteringAgainResetsTheEntry)
{
    int release = -1;
    pid_t pid = forkWaitingChild(9, release);
    ASSERT_GT(pid, 0);
    EventLoop::registerIgnorePid(pid);
    waitForExitThenLetHandlerRun(pid, release);
    ASSERT_TRUE(EventLoop::getIgnoredStatus(pid).first);
    EventLoop::registerIgnorePid(pid);
    EXPECT_EQ(EventLoop::getIgnoredStatus(pid), std::make_pair(false, 0));
    EventLoop::releaseIgnorePid(pid);
}

TEST(EventLoopIgnorePid, UnknownPidThrows)
{
    EXPECT_THROW(EventLoop::getIgnoredStatus(999999), std::out_of_range);
    EXPECT_NO_THROW(EventLoop::releaseIgnorePid(999999));
}

TEST(EventLoopIgnorePid, LibevStillSeesOtherChildrenAfterTheHandlerIsInstalled)
{
    EventLoop loop;
    // Installs the library's handler in place of libev's.
    EventLoop::registerIgnorePid(getpid());
    EventLoop::releaseIgnorePid(getpid());
    int gotPid = 0, gotStatus = -1;
    EventWatcherChild* w = loop.watchChild(0, [&](int pid, int status) {
        gotPid = pid;
        gotStatus = status;
    }, true);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(5);
    EXPECT_TRUE(runUntil(loop, [&] { return gotPid != 0; }));
    EXPECT_EQ(gotPid, pid);
    ASSERT_TRUE(WIFEXITED(gotStatus));
    EXPECT_EQ(WEXITSTATUS(gotStatus), 5);
    delete w;
}

namespace {

struct RecordingHook : EventLoop::IterationEndHook {
    std::vector<std::string>* log = nullptr;
    bool onLoopThread = false;
    EventLoop* loop = nullptr;
    void iterationEnd() noexcept override
    {
        log->push_back("end");
        onLoopThread = loop->isLoopThread();
    }
};

} // namespace

// Both descriptors are ready before the loop waits, so one iteration
// delivers both: the hook queued by the first callback runs after the
// second, once, on the loop thread, and a hook cancelled meanwhile not at
// all.
TEST(EventLoop, IterationEndHooksRunOnceAfterAllCallbacksOfTheirIteration)
{
    EventLoop loop;
    Pair a, b;
    std::vector<std::string> log;
    RecordingHook kept, cancelled;
    kept.log = cancelled.log = &log;
    kept.loop = cancelled.loop = &loop;
    bool queued = false;
    auto onReadable = [&](int fd) {
        char c;
        ASSERT_EQ(read(fd, &c, 1), 1);
        log.push_back("io");
        if (!queued) {
            queued = true;
            loop.atIterationEnd(&kept);
            loop.atIterationEnd(&cancelled);
        } else {
            loop.cancelIterationEnd(&cancelled);
        }
    };
    EventWatcherIO* wa = loop.watchIO(a.fd[0], EV_READ, [&](int) { onReadable(a.fd[0]); });
    EventWatcherIO* wb = loop.watchIO(b.fd[0], EV_READ, [&](int) { onReadable(b.fd[0]); });
    makeReadable(a.fd[1]);
    makeReadable(b.fd[1]);
    ASSERT_TRUE(runUntil(loop, [&] { return !log.empty(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"io", "io", "end"}));
    EXPECT_TRUE(kept.onLoopThread);
    runFor(loop, 0.05);
    EXPECT_EQ(log.size(), 3u) << "a hook ran again in a later iteration";
    delete wa;
    delete wb;
}

// A callback that throws leaves run(), but what the iteration gathered is
// still handed on.
TEST(EventLoop, IterationEndHookRunsWhenACallbackThrows)
{
    EventLoop loop;
    std::vector<std::string> log;
    RecordingHook hook;
    hook.log = &log;
    hook.loop = &loop;
    EventWatcherOneShotTimer* t = loop.watchTimerOneShot(0., [&](int) {
        loop.atIterationEnd(&hook);
        throw std::runtime_error("boom");
    });
    EXPECT_THROW(runUntil(loop, [] { return false; }, 1.0), std::runtime_error);
    EXPECT_EQ(log, std::vector<std::string>{"end"});
    delete t;
}

// A loop of its own runs on another thread next to the shared one: each
// delivers only its own watchers, on its own thread, while a third thread
// makes and deletes watchers of the other loop.
// The loop mutex is let go around every callback: callbacks take mutexes
// that other threads hold while they take the loop mutex (a socket's I/O
// mutex around a feed, the change mutex, a timeout manager's), so a loop
// thread that kept it through a callback would invert that order. A worker
// therefore changes this loop's watchers while one of its callbacks runs.
TEST(EventLoop, AnotherThreadChangesWatchersWhileACallbackRuns)
{
    for (EventLoop::Kind kind : {EventLoop::Kind::Shared, EventLoop::Kind::Own}) {
        SCOPED_TRACE(kind == EventLoop::Kind::Shared ? "shared loop" : "loop of its own");
        EventLoop loop(kind);
        Pair pr;
        std::unique_ptr<EventWatcherTimer> other(loop.watchTimer(3600, [](int) {}, false, false));
        std::unique_ptr<EventWatcherIO> fed(loop.watchIO(pr.fd[0], EV_READ, [](int) {}));
        std::atomic<bool> changed{false};
        bool sawChange = false, ran = false;
        std::thread worker;
        std::unique_ptr<EventWatcherOneShotTimer> callback(loop.watchTimerOneShot(0., [&](int) {
            worker = std::thread([&] {
                other->start();
                other->stop();
                fed->feed(EV_READ);
                changed = true;
            });
            sawChange = testsupport::waitUntil([&] { return changed.load(); }, 10.0);
            ran = true;
        }));
        EXPECT_TRUE(runUntil(loop, [&] { return ran; }));
        worker.join();
        EXPECT_TRUE(sawChange) << "the worker waited for the callback to end";
    }
}

TEST(EventLoop, OwnLoopRunsBesideTheSharedOneWithItsOwnWatchers)
{
    EventLoop shared;
    EventLoop own(EventLoop::Kind::Own);
    std::atomic<bool> stop{false};
    std::thread::id ownThread;
    std::latch ownRunning(1);
    std::thread runner([&] {
        ownThread = std::this_thread::get_id();
        ownRunning.count_down();
        while (!stop)
            own.run();
    });
    ownRunning.wait();

    Pair sharedPair, ownPair;
    std::atomic<int> sharedCalls{0}, ownCalls{0};
    std::atomic<bool> sharedOnOwnThread{false}, ownOffItsThread{false};
    EventWatcherIO* sw = shared.watchIO(sharedPair.fd[0], EV_READ, [&](int) {
        char c;
        while (read(sharedPair.fd[0], &c, 1) == 1)
            ++sharedCalls;
        if (std::this_thread::get_id() == ownThread)
            sharedOnOwnThread = true;
    });
    EventWatcherIO* ow = own.watchIO(ownPair.fd[0], EV_READ, [&](int) {
        char c;
        while (read(ownPair.fd[0], &c, 1) == 1)
            ++ownCalls;
        if (std::this_thread::get_id() != ownThread || !own.isLoopThread() || shared.isLoopThread())
            ownOffItsThread = true;
    });
    own.wakeup();

    // Timers made on the own loop from a third thread while both loops run.
    constexpr int kTimers = 200;
    std::atomic<int> fired{0};
    std::vector<EventWatcherOneShotTimer*> timers;
    std::thread maker([&] {
        for (int i = 0; i < kTimers; ++i) {
            timers.push_back(own.watchTimerOneShot(0., [&](int) { ++fired; }));
            own.wakeup();
        }
    });
    makeReadable(ownPair.fd[1]);
    makeReadable(sharedPair.fd[1]);
    EXPECT_TRUE(runUntil(shared, [&] { return sharedCalls == 1 && ownCalls == 1 && fired == kTimers; }, 10.0));
    maker.join();
    EXPECT_EQ(fired.load(), kTimers);
    for (EventWatcherOneShotTimer* t : timers)
        delete t;
    delete ow;
    delete sw;
    stop = true;
    own.wakeup();
    runner.join();
    EXPECT_FALSE(sharedOnOwnThread);
    EXPECT_FALSE(ownOffItsThread);
}

TEST(EventLoop, OwnLoopRefusesSignalAndChildWatchers)
{
    EventLoop own(EventLoop::Kind::Own);
    EXPECT_FALSE(own.carriesSignals());
    EXPECT_THROW(own.watchSignal(SIGUSR2, [](int) {}), std::logic_error);
    EXPECT_THROW(own.watchChild(0, [](int, int) {}, true), std::logic_error);
}
