/*
 * Exercises the event loop's watchers (timers, periodics, sockets, async triggers, file status,
 * child processes) through a real loop run on the test's own thread. A test makes a watcher,
 * causes its event, then drives the loop with runUntil() until a condition holds or with runFor()
 * to show that nothing more happens. Callbacks run inside those calls, so plain variables are
 * enough to record results, while state shared with worker threads is atomic. Watchers are deleted
 * by the test, by a worker or by their own callback, and the later tests check that deletion is
 * properly ordered with a running callback.
 */
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Date.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace watcher_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// Two connected sockets, closed at the end of the scope. They are non-blocking because the
// callbacks read until read() fails; on a blocking socket that last read would hang the loop.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

// Seconds since the epoch with a fraction, e.g. 100 s and 250000 us give 100.25. Periodic watchers
// follow this clock, so their firing times can be compared with it directly.
double wallClock()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

} // namespace

TEST(Watcher, StartAndStopAreIdempotent)
{
    EventLoop loop;
    int fired = 0;
    EventWatcherTimer* t = loop.watchTimer(0.01, [&](int) { ++fired; }, false, false);
    t->start();
    t->start(); // a second libev start of an active timer would corrupt its heap
    t->stop();
    t->stop();
    // Five times the timeout, so a timer that survived the two stops would show up here.
    runFor(loop, 0.05);
    EXPECT_EQ(fired, 0);
    t->start();
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 1; }));
    delete t;
}

TEST(Watcher, RepeatingTimerRepeatsAndSetMakesItOneShot)
{
    EventLoop loop;
    std::vector<double> at;
    // With both flags true the timer runs without a call of start() and keeps repeating.
    EventWatcherTimer* t = loop.watchTimer(0.02, [&](int ev) {
        EXPECT_EQ(ev, EV_TIMER);
        at.push_back(wallClock());
    }, true, true);
    EXPECT_TRUE(runUntil(loop, [&] { return at.size() >= 3; }));

    at.clear();
    // Taken before set(), so the measured delay includes the whole new timeout. The bound of 0.045
    // leaves 5 ms for differences between this clock and the loop's own time.
    double start = wallClock();
    t->set(0.05);
    EXPECT_TRUE(runUntil(loop, [&] { return at.size() == 1; }));
    EXPECT_GE(at[0] - start, 0.045);
    runFor(loop, 0.15);
    EXPECT_EQ(at.size(), 1u) << "after set() the timer does not repeat";
    delete t;
}

TEST(Watcher, OneShotTimerFiresOnce)
{
    EventLoop loop;
    int fired = 0;
    EventWatcherOneShotTimer* t = loop.watchTimerOneShot(0.01, [&](int) { ++fired; });
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 1; }));
    runFor(loop, 0.05);
    EXPECT_EQ(fired, 1);
    delete t;
}

TEST(Watcher, PeriodicFiresOnWallClockMultiples)
{
    EventLoop loop;
    std::vector<double> at;
    // Offset 0 and interval 0.25 give firing times such as 100.25 and 100.5, whatever the time of
    // creation. The remainder is therefore the lateness: 100.27 leaves 0.02. A watcher counting
    // from its creation would usually leave a larger remainder.
    EventWatcherPeriodic* p = loop.watchPeriodic(0., 0.25, [&](int ev) {
        EXPECT_EQ(ev, EV_PERIODIC);
        at.push_back(wallClock());
    });
    EXPECT_TRUE(runUntil(loop, [&] { return at.size() == 2; }));
    for (double t : at)
        EXPECT_LT(std::fmod(t, 0.25), 0.1) << "fired at " << t;
    delete p;
}

TEST(Watcher, PeriodicWithoutIntervalFiresOnceAtItsTime)
{
    EventLoop loop;
    int fired = 0;
    double when = wallClock() + 0.05;
    double firedAt = 0;
    // An interval of 0 makes the first argument an absolute time instead of an offset; the watcher
    // then has nothing to repeat.
    EventWatcherPeriodic* p = loop.watchPeriodic(when, 0., [&](int) {
        ++fired;
        firedAt = wallClock();
    });
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 1; }));
    EXPECT_GE(firedAt, when - 0.001);
    runFor(loop, 0.1);
    EXPECT_EQ(fired, 1);

    // A time in the past fires in the next iteration.
    p->set(wallClock() - 100., 0.);
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 2; }, 1.0));
    delete p;
}

TEST(Watcher, PeriodicForADateInThePastFiresOnceInTheNextIteration)
{
    EventLoop loop;
    int fired = 0;
    EventWatcherPeriodic* p = loop.watchPeriodic(Date(time(nullptr) - 3600), [&](int) { ++fired; });
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 1; }, 1.0));
    runFor(loop, 0.05);
    EXPECT_EQ(fired, 1);

    // Dates made from time() have whole seconds, so the wait is at most about one second and may
    // be much shorter: set at 100.9, the watcher is due at 101.
    p->set(Date(time(nullptr) + 1));
    EXPECT_TRUE(runUntil(loop, [&] { return fired == 2; }, 3.0));
    delete p;
}

TEST(Watcher, FeedRunsAStoppedWatcherAndLeavesItStarted)
{
    EventLoop loop;
    Pair pr;
    std::vector<int> got;
    // The callback empties the socket, because readiness is reported again as long as data is
    // left. Further calls would then push the count past the exact sizes awaited below.
    EventWatcherIO* w = loop.watchIO(pr.fd[0], EV_READ, [&](int ev) {
        got.push_back(ev);
        char buf[16];
        while (read(pr.fd[0], buf, sizeof buf) > 0) {
        }
    });
    w->stop();
    // Nothing has been written yet, so this event can come from feed() alone.
    w->feed(EV_READ);
    EXPECT_TRUE(runUntil(loop, [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], EV_READ);
    ASSERT_EQ(write(pr.fd[1], "x", 1), 1);
    EXPECT_TRUE(runUntil(loop, [&] { return got.size() == 2; })) << "feed left the watcher started";

    w->feed(EV_CUSTOM);
    EXPECT_TRUE(runUntil(loop, [&] { return got.size() == 3; }));
    // Compared as a bit, since events pending for one watcher may be merged into a single call.
    EXPECT_EQ(got[2] & EV_CUSTOM, EV_CUSTOM);
    delete w;
}

TEST(Watcher, TimerCallbackMayDeleteItsOwnWatcher)
{
    EventLoop loop;
    int fired = 0, other = 0;
    EventWatcherTimer* t = nullptr;
    // The closure holds a reference to t, which gets its value after watchTimer() returns. That is
    // early enough, as callbacks wait for the loop to run.
    t = loop.watchTimer(0.005, [&](int) {
        ++fired;
        // Deleting the watcher destroys this closure: nothing it captured may
        // be touched afterwards.
        EventWatcherTimer* self = t;
        t = nullptr;
        delete self;
    }, true, true);
    // Shows that the loop survives the deletion. Three rounds of 10 ms also give the 5 ms
    // repeating timer time to fire again if it were still active.
    EventWatcherTimer* keep = loop.watchTimer(0.01, [&](int) { ++other; }, true, true);
    EXPECT_TRUE(runUntil(loop, [&] { return other >= 3; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(t, nullptr);
    delete keep;
}

TEST(Watcher, AsyncWithDeleteAfterCallRunsOnceAndDeletesItself)
{
    EventLoop loop;
    auto sentinel = std::make_shared<int>(0);
    int calls = 0;
    // The closure's copy of the pointer raises the count to 2, and the count falls back to 1 when
    // the closure is destroyed. This reveals the deletion without touching a, which must not be
    // used once the callback has run.
    EventWatcherAsync* a = loop.watchAsync([&calls, sentinel] { ++calls; }, true);
    a->trigger();
    // Triggers sent before the loop runs are merged, so two of them lead to one call.
    a->trigger();
    EXPECT_EQ(sentinel.use_count(), 2);
    EXPECT_TRUE(runUntil(loop, [&] { return sentinel.use_count() == 1; }));
    EXPECT_EQ(calls, 1);
}

TEST(Watcher, AsyncTriggersFromManyThreadsAllArrive)
{
    EventLoop loop;
    std::atomic<int> sent{0};
    int seen = 0;
    EventWatcherAsync* a = loop.watchAsync([&] { seen = sent.load(); }, false);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 500; ++j) {
                // Count first, trigger second. Merged triggers mean fewer callbacks than 2000, but
                // the last one follows the last increment and so reads 4 * 500. In the reverse
                // order the final callback could read 1999.
                ++sent;
                a->trigger();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(runUntil(loop, [&] { return seen == 2000; }));
    delete a;
}

TEST(Watcher, DeletedFromAWorkerWhileTheLoopWaitsNeverFires)
{
    EventLoop loop;
    std::atomic<int> fired{0};
    // Armed at creation and due after 50 ms, which leaves the worker time to delete it while the
    // loop is waiting.
    EventWatcherTimer* t = loop.watchTimer(0.05, [&](int) { ++fired; }, false, true);
    std::thread worker([&] {
        delete t;
        loop.wakeup();
    });
    runFor(loop, 0.15);
    worker.join();
    EXPECT_EQ(fired, 0);
}

TEST(Watcher, DeletionFromAWorkerWaitsForTheRunningCallback)
{
    EventLoop loop;
    Pair pr;
    std::atomic<bool> inCallback{false}, deleting{false}, callbackDone{false}, deleteReturnedEarly{false};
    std::string captured(4096, 'q'); // lives in the watcher's function object
    EventWatcherIO* w = loop.watchIO(pr.fd[0], EV_READ, [&, captured](int) {
        inCallback = true;
        // Holds the callback open until the worker is about to delete, so that the deletion
        // overlaps with it. The 200 yields that follow give a delete that does not wait the chance
        // to return and free the captured string.
        while (!deleting)
            sched_yield();
        // Keep using our own state for a while after the deletion began.
        size_t sum = 0;
        for (int i = 0; i < 200; ++i) {
            sum += captured.size();
            sched_yield();
        }
        EXPECT_EQ(sum, 200u * 4096u);
        callbackDone = true;
        char c;
        while (read(pr.fd[0], &c, 1) > 0) {
        }
    });
    std::thread worker([&] {
        while (!inCallback)
            sched_yield();
        deleting = true;
        delete w;
        // Since the flag is set near the end of the callback, finding it unset here means that
        // delete returned while the closure was still in use.
        if (!callbackDone)
            deleteReturnedEarly = true;
    });
    ASSERT_EQ(write(pr.fd[1], "x", 1), 1);
    EXPECT_TRUE(runUntil(loop, [&] { return callbackDone.load(); }));
    worker.join();
    EXPECT_FALSE(deleteReturnedEarly);
}

TEST(Watcher, StatReportsCurrentThenPreviousStatus)
{
    qvtest::TempDir dir;
    std::string path = dir.file("watched");
    {
        // The temporary stream is closed at the end of the statement, so the two bytes are on disk
        // before the watcher takes its first status. Appending five more gives 7 now and 2 before.
        std::ofstream(path) << "ab";
    }
    EventLoop loop;
    std::vector<std::pair<struct stat, struct stat>> got;
    EventWatcherStat* s = loop.watchStat(path, [&](int ev, const struct stat& cur, const struct stat& prev) {
        EXPECT_EQ(ev, EV_STAT);
        got.emplace_back(cur, prev);
    }, 0.02);
    {
        std::ofstream(path, std::ios::app) << "cdefg";
    }
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got.back().first.st_size, 7);
    EXPECT_EQ(got.back().second.st_size, 2);

    got.clear();
    unlink(path.c_str());
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    // libev reports a missing file as a status with a link count of zero.
    EXPECT_EQ(got.back().first.st_nlink, 0u);
    delete s;
}

TEST(Watcher, ChildWatcherForPidZeroSeesEveryChild)
{
    EventLoop loop;
    std::vector<std::pair<int, int>> got;
    // Started before the forks, so neither exit can be missed.
    EventWatcherChild* c = loop.watchChild(0, [&](int pid, int status) { got.emplace_back(pid, status); }, true);
    pid_t a = fork();
    // _exit() ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    if (a == 0)
        _exit(4);
    pid_t b = fork();
    if (b == 0)
        _exit(6);
    ASSERT_TRUE(runUntil(loop, [&] { return got.size() == 2; }));
    for (auto [pid, status] : got) {
        ASSERT_TRUE(WIFEXITED(status));
        // The children may end in either order, so the expected code is chosen by pid.
        EXPECT_EQ(WEXITSTATUS(status), pid == a ? 4 : 6);
        EXPECT_TRUE(pid == a || pid == b);
    }
    delete c;
}

TEST(Watcher, ChildWatcherMadeStoppedWaitsForStart)
{
    EventLoop loop;
    int got = 0;
    EventWatcherChild* c = loop.watchChild(0, [&](int pid, int) { got = pid; }, false);
    pid_t a = fork();
    if (a == 0)
        _exit(0);
    siginfo_t info {};
    // Waits until the child has ended, but WNOWAIT leaves it to be reaped. The loop run that
    // follows therefore really has an exit to deal with.
    ASSERT_EQ(waitid(P_PID, a, &info, WEXITED | WNOWAIT), 0);
    runFor(loop, 0.05);
    EXPECT_EQ(got, 0);
    // libev reaps children nobody watches, so only a later child is seen.
    c->start();
    pid_t b = fork();
    if (b == 0)
        _exit(0);
    EXPECT_TRUE(runUntil(loop, [&] { return got == b; }));
    delete c;
}

// Workers create, re-arm, feed, trigger and delete watchers while the loop
// runs; under ThreadSanitizer this is the check of the locking. Each worker
// also keeps one watcher for the whole run, whose last trigger must arrive.
TEST(Watcher, WorkersHammerWatchersWhileTheLoopRuns)
{
    EventLoop loop;
    std::atomic<int> callbacks{0};
    constexpr int kWorkers = 4;
    std::atomic<bool> lastSent[kWorkers] = {};
    bool lastSeen[kWorkers] = {};
    std::vector<EventWatcherAsync*> keep;
    for (int i = 0; i < kWorkers; ++i)
        keep.push_back(loop.watchAsync([&, i] {
            // Earlier triggers call this too. lastSent is set before the final trigger, so a call
            // that sees it proves that the final one was not lost. lastSeen needs no atomic: it is
            // written and read on the loop's thread.
            if (lastSent[i])
                lastSeen[i] = true;
        }, false));
    Pair pr;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                EventWatcherTimer* t = loop.watchTimer(0., [&](int) { ++callbacks; }, false, true);
                // Created without events and then switched to EV_WRITE, for which an idle socket
                // is ready at once. The watcher can thus be firing at the moment it is deleted.
                EventWatcherIO* io = loop.watchIO(pr.fd[1], 0, [&](int) { ++callbacks; });
                EventWatcherAsync* a = loop.watchAsync([&] { ++callbacks; }, false);
                io->set(EV_WRITE);
                io->feed(EV_CUSTOM);
                a->trigger();
                keep[i]->trigger();
                t->set(0.);
                // Stops the timer in a third of the rounds, shifted by worker: worker 1 does so in
                // rounds 1, 4, 7 and so on. Deletion thus meets both stopped and armed timers.
                if (round % 3 == i % 3)
                    t->stop();
                loop.wakeup();
                if (round % 2)
                    sched_yield();
                delete io;
                delete t;
                delete a;
            }
            lastSent[i] = true;
            keep[i]->trigger();
        });
    }
    EXPECT_TRUE(runUntil(loop, [&] {
        for (bool seen : lastSeen)
            if (!seen)
                return false;
        return true;
    }, 60.0));
    // The workers trigger the kept watchers, so they have to end before those are deleted.
    for (auto& w : workers)
        w.join();
    for (auto* a : keep)
        delete a;
}

} // namespace watcher_test
