// How long the loop's kernel wait may sleep, read off the kernel itself:
// /proc shows the arguments of the system call a thread is blocked in. A
// loop with nothing timed must sleep without a time limit (a limit makes the
// kernel arm and cancel a timer at every wake-up); anything timed must keep
// one, and fire on time.
#include "libtessel/Socket/EventLoop.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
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

struct TimedKind {
    const char* name;
    // Makes a started watcher of the kind, far enough away not to fire.
    std::function<EventWatcher*(EventLoop&)> make;
};

const TimedKind kTimedKinds[] = {
    {"timer", [](EventLoop& l) { return l.watchTimer(100., [](int) {}, false, true); }},
    {"repeating timer", [](EventLoop& l) { return l.watchTimer(100., [](int) {}, true, true); }},
    {"one-shot timer", [](EventLoop& l) { return l.watchTimerOneShot(100., [](int) {}); }},
    {"periodic", [](EventLoop& l) { return l.watchPeriodic(0., 3600., [](int) {}); }},
    {"file watch", [](EventLoop& l) { return l.watchStat("/", [](int, const struct stat&, const struct stat&) {}, 0.); }},
};

class EventLoopWait : public ::testing::TestWithParam<EventLoop::Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, EventLoopWait, ::testing::Values(EventLoop::Kind::Shared, EventLoop::Kind::Own),
                         [](const auto& info) { return info.param == EventLoop::Kind::Shared ? "Shared" : "Own"; });

TEST_P(EventLoopWait, SleepsWithoutATimeLimitOnlyWhileNothingTimedIsStarted)
{
    LoopThread t(GetParam());
    ASSERT_EQ(t.nextWait(), kUnlimited) << "an idle loop still wakes at a time";

    // Idle means idle: no wake-ups, no spinning.
    const double cpu0 = threadCpuSeconds(t.handle());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(threadCpuSeconds(t.handle()) - cpu0, 0.03);

    for (const TimedKind& kind : kTimedKinds) {
        // Made from this thread while the loop sleeps, as a change from
        // elsewhere is made: change, then wake.
        std::unique_ptr<EventWatcher> w(kind.make(t.loop));
        EXPECT_GE(t.nextWait().value_or(kUnlimited), 0) << kind.name << " started, the wait has no limit";
        w->stop();
        EXPECT_EQ(t.nextWait(), kUnlimited) << kind.name << " stopped, the wait keeps its limit";
        w->start();
        EXPECT_GE(t.nextWait().value_or(kUnlimited), 0) << kind.name << " started again";
        w.reset();
        EXPECT_EQ(t.nextWait(), kUnlimited) << kind.name << " deleted";
    }

    // Two at once: the first one gone still leaves a limit.
    std::unique_ptr<EventWatcher> a(kTimedKinds[0].make(t.loop)), b(kTimedKinds[3].make(t.loop));
    a.reset();
    EXPECT_GE(t.nextWait().value_or(kUnlimited), 0);
    b.reset();
    EXPECT_EQ(t.nextWait(), kUnlimited);
}

// A timer started while the loop sleeps without a limit fires on time, and
// once it has gone the wait is unlimited again (libev stops an expired
// one-shot itself; the count must follow).
TEST_P(EventLoopWait, ATimerStartedDuringAnUnlimitedWaitFiresOnTime)
{
    LoopThread t(GetParam());
    ASSERT_EQ(t.nextWait(), kUnlimited);
    for (const bool oneShot : {true, false}) {
        std::atomic<int> fired{0};
        std::atomic<std::chrono::steady_clock::rep> firstAt{0};
        auto cb = [&](int) {
            if (fired++ == 0)
                firstAt = std::chrono::steady_clock::now().time_since_epoch().count();
        };
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<EventWatcher> w(oneShot ? static_cast<EventWatcher*>(t.loop.watchTimerOneShot(0.2, cb))
                                                : t.loop.watchTimer(0.2, cb, false, true));
        // The wake-up a change from another thread is made with.
        t.loop.wakeup();
        ASSERT_TRUE(testsupport::waitUntil([&] { return fired.load() > 0; })) << oneShot;
        const auto took = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(firstAt.load()))
                          - started;
        EXPECT_GE(took, 190ms) << oneShot;
        EXPECT_LT(took, 5s) << oneShot;
        EXPECT_EQ(t.nextWait(), kUnlimited) << oneShot << ": a fired timer still limits the wait";
        EXPECT_EQ(fired.load(), 1) << oneShot;
    }

    // A repeating one keeps the limit between its firings.
    std::atomic<int> ticks{0};
    std::unique_ptr<EventWatcher> tick(t.loop.watchTimer(0.05, [&](int) { ++ticks; }, true, true));
    t.loop.wakeup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ticks.load() >= 3; }));
    EXPECT_GE(t.nextWait().value_or(kUnlimited), 0);
    tick.reset();
    EXPECT_EQ(t.nextWait(), kUnlimited);
}

// Only the loop's own wait loses its limit: the same time-out asked by a
// callback or by another thread on an epoll set of its own is kept.
TEST_P(EventLoopWait, OtherEpollWaitsKeepTheirTimeOut)
{
    constexpr int kLibevsLongest = 59743; // what libev asks for at most (without a periodic)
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
        LoopThread t(GetParam());
        ASSERT_EQ(t.nextWait(), kUnlimited);
        std::atomic<int> waited{-2};
        std::unique_ptr<EventWatcherAsync> inCallback(t.loop.watchAsync(
            [&] {
                epoll_event out;
                waited = epoll_wait(ep, &out, 1, kLibevsLongest);
            },
            false));
        inCallback->trigger();
        EXPECT_TRUE(awaitWait(t.tid(), [](int to) { return to == kLibevsLongest; }))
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
        epoll_wait(ep, &out, 1, kLibevsLongest);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return tid.load() != 0; }));
    EXPECT_TRUE(awaitWait(tid, [](int to) { return to == kLibevsLongest; }));
    release();
    other.join();
    close(ev);
    close(ep);
}

} // namespace loopwait
