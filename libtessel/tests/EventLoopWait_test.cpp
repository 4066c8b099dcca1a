// How long the loop's kernel wait may sleep, read off the kernel itself:
// /proc shows the arguments of the system call a thread is blocked in, and
// the state of its timer descriptors. The wait must sleep without a time
// limit (a limit makes the kernel arm and cancel a timer at every wake-up);
// what is timed is kept by the loop's deadline clock, and must fire on time.
#include "libtessel/Socket/EventLoop.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace loopwait {

using namespace std::chrono_literals;

// The time-out argument of the epoll wait the thread sleeps in right now,
// or nothing while it is elsewhere.
std::optional<int> epollTimeoutOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    std::istringstream words(line);
    long nr = -1;
    if (!(words >> nr) || (nr != SYS_epoll_wait && nr != SYS_epoll_pwait))
        return std::nullopt;
    std::string arg;
    for (int i = 0; i < 4; ++i)
        if (!(words >> arg))
            return std::nullopt;
    // An int in a 64-bit register: only the low half is the argument.
    return static_cast<int>(static_cast<uint32_t>(std::stoull(arg, nullptr, 16)));
}

// Waits until the thread sleeps in an epoll wait whose time-out satisfies
// want; returns the last time-out seen.
std::optional<int> awaitWait(pid_t tid, const std::function<bool(int)>& want)
{
    std::optional<int> seen;
    const bool ok = testsupport::waitUntil([&] {
        seen = epollTimeoutOf(tid);
        return seen && want(*seen);
    });
    return ok ? seen : std::nullopt;
}

constexpr int kUnlimited = -1;

double threadCpuSeconds(pthread_t thread)
{
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A loop running on a thread of its own until the object goes.
class LoopThread {
public:
    explicit LoopThread(EventLoop::Kind kind)
        : loop(kind)
        , _thread([this] {
            _tid = static_cast<pid_t>(gettid());
            while (!_stop)
                loop.run();
        })
    {
        testsupport::waitUntil([this] { return _tid.load() != 0; });
    }
    ~LoopThread()
    {
        _stop = true;
        loop.wakeup();
        _thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    pid_t tid() const { return _tid; }
    pthread_t handle() { return _thread.native_handle(); }

    // The time-out of the first wait the loop enters after everything this
    // thread did so far (a wake-up alone may find the loop not yet asleep).
    std::optional<int> nextWait()
    {
        const int before = _passes;
        _pass->trigger();
        if (!testsupport::waitUntil([&] { return _passes.load() != before; }))
            return std::nullopt;
        return awaitWait(_tid, [](int) { return true; });
    }

    EventLoop loop;

private:
    std::atomic<int> _passes{0};
    std::unique_ptr<EventWatcherAsync> _pass{loop.watchAsync([this] { ++_passes; }, false)};
    std::atomic<bool> _stop{false};
    std::atomic<pid_t> _tid{0};
    std::thread _thread;
};

// Timer descriptors of the monotonic clock (the loops' deadline clocks)
// that are armed right now.
int armedDeadlineClocks()
{
    int armed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() != "anon_inode:[timerfd]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        bool monotonic = false, set = false;
        while (std::getline(info, line)) {
            if (line.rfind("clockid:", 0) == 0)
                monotonic = std::stoi(line.substr(8)) == CLOCK_MONOTONIC;
            if (line.rfind("it_value:", 0) == 0)
                set = line.find("(0, 0)") == std::string::npos;
        }
        armed += monotonic && set;
    }
    return armed;
}

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class EventLoopWait : public ::testing::TestWithParam<EventLoop::Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, EventLoopWait, ::testing::Values(EventLoop::Kind::Shared, EventLoop::Kind::Own),
                         [](const auto& info) { return info.param == EventLoop::Kind::Shared ? "Shared" : "Own"; });

TEST_P(EventLoopWait, AnIdleLoopSleepsWithoutATimeLimitAndSpendsNoCpu)
{
    LoopThread t(GetParam());
    ASSERT_EQ(t.nextWait(), kUnlimited) << "an idle loop still wakes at a time";
    EXPECT_EQ(armedDeadlineClocks(), 0);
    const double cpu0 = threadCpuSeconds(t.handle());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(threadCpuSeconds(t.handle()) - cpu0, 0.03);
}

// A loop asked to look for events awake before it sleeps: what comes while
// it looks is delivered as what comes while it sleeps, a timer still fires
// on time, and with nothing coming the look ends and the loop sleeps as
// before, without a time limit and spending next to nothing.
TEST_P(EventLoopWait, ALoopThatLooksAwakeDeliversWhatComesAndStillSleepsWhenNothingDoes)
{
    LoopThread t(GetParam());
    t.loop.spinBeforeWaiting(true);
    // Its looks are waits without a time-out: only a wait without a limit
    // is its sleep.
    auto sleeping = [&t] { return awaitWait(t.tid(), [](int timeout) { return timeout == kUnlimited; }); };
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<unsigned> seen{0};
    std::unique_ptr<EventWatcher> io(t.loop.watchIO(fd, EV_READ, [&](int) {
        uint64_t v;
        while (::read(fd, &v, sizeof v) > 0)
            ++seen;
    }));
    t.loop.wakeup();
    // Each write right after the last was taken, mostly while the loop
    // looks; every few rounds after a pause long enough for it to sleep.
    for (unsigned i = 1; i <= 400; ++i) {
        if (i % 50 == 0) {
            ASSERT_EQ(sleeping(), kUnlimited) << i;
        }
        const uint64_t one = 1;
        ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        ASSERT_TRUE(testsupport::waitUntil([&] { return seen.load() == i; }, testsupport::kWaitSeconds,
                                           std::chrono::milliseconds(0)))
            << "write " << i << " was not delivered";
    }
    std::atomic<int> fired{0};
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<EventWatcher> timer(t.loop.watchTimerOneShot(0.2, [&](int) { ++fired; }));
    t.loop.wakeup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return fired.load() > 0; }));
    EXPECT_GE(secondsSince(started), 0.19);
    EXPECT_LT(secondsSince(started), 5.);
    timer.reset();

    ASSERT_EQ(sleeping(), kUnlimited) << "a loop that looks awake never sleeps";
    const double cpu0 = threadCpuSeconds(t.handle());
    // Woken now and then, with nothing for it: each look is short by then.
    for (int i = 0; i < 30; ++i) {
        t.loop.wakeup();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(threadCpuSeconds(t.handle()) - cpu0, 0.03);
    t.loop.spinBeforeWaiting(false);
    io.reset();
    ::close(fd);
}

struct TimedKind {
    const char* name;
    // A started watcher that fires once after 0.3 s, and counts.
    std::function<EventWatcher*(EventLoop&, std::atomic<int>&)> make;
};

const TimedKind kTimedKinds[] = {
    {"timer", [](EventLoop& l, std::atomic<int>& n) { return l.watchTimer(0.3, [&n](int) { ++n; }, false, true); }},
    {"one-shot timer", [](EventLoop& l, std::atomic<int>& n) { return l.watchTimerOneShot(0.3, [&n](int) { ++n; }); }},
    {"repeating timer",
     [](EventLoop& l, std::atomic<int>& n) { return l.watchTimer(0.3, [&n](int) { ++n; }, true, true); }},
    {"periodic",
     [](EventLoop& l, std::atomic<int>& n) {
         return l.watchPeriodic(ev_time() + 0.3, 0., [&n](int) { ++n; });
     }},
};

// The wait goes without a limit while timers are started, near or far, and
// they still fire on time: the deadline clock wakes the loop.
TEST_P(EventLoopWait, TimedWatchersFireOnTimeWhileTheWaitHasNoTimeLimit)
{
    LoopThread t(GetParam());
    ASSERT_EQ(t.nextWait(), kUnlimited);
    // Far away: nothing fires, the wait is still unlimited.
    std::unique_ptr<EventWatcher> far(t.loop.watchTimer(100., [](int) {}, false, true));
    EXPECT_EQ(t.nextWait(), kUnlimited);
    EXPECT_EQ(armedDeadlineClocks(), 1);
    for (const TimedKind& kind : kTimedKinds) {
        std::atomic<int> fired{0};
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<EventWatcher> w(kind.make(t.loop, fired));
        EXPECT_EQ(t.nextWait(), kUnlimited) << kind.name;
        ASSERT_TRUE(testsupport::waitUntil([&] { return fired.load() > 0; })) << kind.name;
        const double took = secondsSince(started);
        EXPECT_GE(took, 0.29) << kind.name;
        EXPECT_LT(took, 5.) << kind.name;
        if (std::string(kind.name) == "repeating timer") {
            ASSERT_TRUE(testsupport::waitUntil([&] { return fired.load() >= 3; }));
            EXPECT_GE(secondsSince(started), 0.89);
        }
        w.reset();
        EXPECT_EQ(t.nextWait(), kUnlimited) << kind.name;
    }
    // File watches count as timed too (libev may poll them).
    std::unique_ptr<EventWatcher> stat(
        t.loop.watchStat("/", [](int, const struct stat&, const struct stat&) {}, 0.));
    EXPECT_EQ(t.nextWait(), kUnlimited);
    stat.reset();
    far.reset();
    EXPECT_EQ(t.nextWait(), kUnlimited);
}

// The clock is set again for a deadline before the armed one; one that went
// away leaves at most an early wake-up, never an early firing.
TEST_P(EventLoopWait, ADeadlineBeforeOrAfterTheArmedOneIsMet)
{
    LoopThread t(GetParam());
    std::unique_ptr<EventWatcher> far(t.loop.watchTimer(10., [](int) {}, false, true));
    ASSERT_EQ(t.nextWait(), kUnlimited);
    std::atomic<int> soon{0};
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<EventWatcher> sooner(t.loop.watchTimerOneShot(0.2, [&](int) { ++soon; }));
    t.loop.wakeup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return soon.load() > 0; }));
    EXPECT_GE(secondsSince(started), 0.19);
    EXPECT_LT(secondsSince(started), 5.);

    std::atomic<int> gone{0}, later{0};
    std::unique_ptr<EventWatcher> a(t.loop.watchTimerOneShot(0.3, [&](int) { ++gone; }));
    ASSERT_EQ(t.nextWait(), kUnlimited);
    a.reset();
    started = std::chrono::steady_clock::now();
    std::unique_ptr<EventWatcher> b(t.loop.watchTimerOneShot(0.6, [&](int) { ++later; }));
    t.loop.wakeup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return later.load() > 0; }));
    EXPECT_GE(secondsSince(started), 0.59);
    EXPECT_EQ(gone.load(), 0);
}

// A timer started from another thread during an unlimited wait fires on
// time; once the last timed watcher has gone (libev stops an expired one-shot
// itself, so the loop must learn it from the callback), the loop sets no
// deadline any more.
TEST_P(EventLoopWait, ATimerStartedDuringAnUnlimitedWaitFiresOnTimeAndLeavesNoDeadline)
{
    LoopThread t(GetParam());
    ASSERT_EQ(t.nextWait(), kUnlimited);
    for (const bool oneShot : {true, false}) {
        std::atomic<int> fired{0};
        const auto started = std::chrono::steady_clock::now();
        auto cb = [&](int) { ++fired; };
        std::unique_ptr<EventWatcher> w(oneShot ? static_cast<EventWatcher*>(t.loop.watchTimerOneShot(0.2, cb))
                                                : t.loop.watchTimer(0.2, cb, false, true));
        // The wake-up a change from another thread is made with.
        t.loop.wakeup();
        ASSERT_TRUE(testsupport::waitUntil([&] { return fired.load() > 0; })) << oneShot;
        EXPECT_GE(secondsSince(started), 0.19) << oneShot;
        EXPECT_EQ(t.nextWait(), kUnlimited) << oneShot;
        EXPECT_EQ(armedDeadlineClocks(), 0) << oneShot << ": a fired timer still sets deadlines";
        EXPECT_EQ(fired.load(), 1) << oneShot;
    }
}

// A forked child that goes on with the loop gets a deadline clock of its
// own: the inherited descriptor is the parent's timer too, and a later
// deadline set through it in the child would hold the parent's timer back.
TEST_P(EventLoopWait, AForkedChildsDeadlinesLeaveTheParentsAlone)
{
    EventLoop loop(GetParam());
    std::atomic<bool> fired{false};
    std::unique_ptr<EventWatcher> timer(loop.watchTimerOneShot(3., [&](int) { fired = true; }));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        loop.hasForked();
        loop.watchTimer(60., [](int) {}, false, true);
        char c;
        if (read(go[0], &c, 1) == 1)
            loop.run(); // sets the child's clock for 60 s, then sleeps
        _exit(0);
    }
    close(go[0]);
    // The child sets its deadline once this thread sleeps with its own set.
    const pid_t self = static_cast<pid_t>(gettid());
    std::thread starter([&] {
        awaitWait(self, [](int to) { return to == kUnlimited; });
        EXPECT_EQ(write(go[1], "g", 1), 1);
    });
    const auto started = std::chrono::steady_clock::now();
    while (!fired && secondsSince(started) < 30)
        loop.run();
    const double took = secondsSince(started);
    starter.join();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(go[1]);
    EXPECT_TRUE(fired);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 30.);
}

// Only the loop's own wait loses its limit: the same time-out asked by a
// callback or by another thread on an epoll set of its own is kept.
void otherWaitKeepsItsTimeOut(EventLoop::Kind kind, int timeout)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(ep, 0);
    ASSERT_GE(ev, 0);
    epoll_event reg{};
    reg.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, ev, &reg), 0);
    auto release = [&] {
        const uint64_t one = 1;
        ASSERT_EQ(write(ev, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    };
    auto drain = [&] {
        uint64_t n;
        while (read(ev, &n, sizeof n) > 0) {
        }
    };

    {
        LoopThread t(kind);
        ASSERT_EQ(t.nextWait(), kUnlimited);
        std::atomic<int> waited{-2};
        std::unique_ptr<EventWatcherAsync> inCallback(t.loop.watchAsync(
            [&] {
                epoll_event out;
                waited = epoll_wait(ep, &out, 1, timeout);
            },
            false));
        inCallback->trigger();
        EXPECT_TRUE(awaitWait(t.tid(), [timeout](int to) { return to == timeout; }))
            << "a callback's own wait lost its time-out";
        release();
        ASSERT_TRUE(testsupport::waitUntil([&] { return waited.load() != -2; }));
        EXPECT_EQ(waited.load(), 1);
        drain();
    }

    std::atomic<pid_t> tid{0};
    std::thread other([&] {
        tid = static_cast<pid_t>(gettid());
        epoll_event out;
        epoll_wait(ep, &out, 1, timeout);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return tid.load() != 0; }));
    EXPECT_TRUE(awaitWait(tid, [timeout](int to) { return to == timeout; }));
    release();
    other.join();
    close(ev);
    close(ep);
}


TEST_P(EventLoopWait, OtherEpollWaitsKeepTheirTimeOut)
{
    // libev's two longest waits, and an ordinary one.
    for (const int timeout : {59743, 1500001070, 5000}) {
        SCOPED_TRACE(timeout);
        otherWaitKeepsItsTimeOut(GetParam(), timeout);
    }
}

} // namespace loopwait
