/*
 * Runs real child programs through qvbackup::Process and checks the order and number of its
 * callbacks for output, timeout and exit. Callbacks are set first, then exec starts the child,
 * startWatchers arms the loop, and runUntil turns the loop until a condition holds. Output goes
 * either to a callback that reads the pipe itself or, without one, into the text behind getStdout
 * and getStderr. Further tests cover pausing the reader, destroying a running process, and ending
 * a child for its time limit or its silence.
 */
#include "common/qvbackup/Process.h"

#include "ProcessTestSupport.h"
#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>

using proctest::runUntil;

TEST(ProcessStreaming, SilentChildGivesOneEmptyReadThenTheExit)
{
    EventLoop loop;
    qvbackup::Process p(loop);
    int outCalls = 0;
    std::vector<ssize_t> reads;
    std::vector<std::pair<int, int>> exits;
    // The callback does its own read. A child without output still makes the pipe readable at end
    // of file, so the one expected call reads 0 bytes.
    p.setStdOutCb([&](qvbackup::Process* self) {
        ++outCalls;
        char buf[64];
        reads.push_back(self->readStdOut(buf, sizeof buf));
    });
    p.setProcessExitCb([&](int code, int sig) { exits.emplace_back(code, sig); });
    p.exec("true", {}, 30., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !exits.empty(); }));
    EXPECT_EQ(outCalls, 1);
    EXPECT_EQ(reads, std::vector<ssize_t>{0});
    EXPECT_EQ(exits, (std::vector<std::pair<int, int>>{{0, 0}}));
}

TEST(ProcessStreaming, TimeoutCallbackComesBeforeTheExit)
{
    EventLoop loop;
    qvbackup::Process p(loop);
    std::vector<std::string> events;
    p.setProcessTimeoutCb([&] { events.push_back("timeout"); });
    p.setProcessExitCb([&](int code, int sig) {
        events.push_back("exit " + std::to_string(code) + " " + std::to_string(sig));
    });
    // The limit of 0.1 seconds strikes long before the sleep ends. The child dies of SIGKILL, so
    // the exit callback gets code -1 and signal 9.
    p.exec("sleep", {"30"}, 0.1, {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "exit -1 9"}));
}

// A consumer that cannot take more pauses the pipe: the child blocks on the
// full pipe and memory stays flat, however much it has to say.
TEST(ProcessStreaming, PausedReaderHoldsAGigabyteChildWithoutGrowing)
{
    constexpr unsigned long long kTotal = 1ull << 30;
    EventLoop loop;
    qvbackup::Process p(loop);
    unsigned long long got = 0;
    int calls = 0;
    bool paused = false;
    std::vector<std::pair<int, int>> exits;
    std::vector<char> buf(1 << 16);
    p.setStdOutCb([&](qvbackup::Process* self) {
        ++calls;
        // Drains what is there: 0 is end of file, and a negative result means nothing to read for
        // now. Either way control returns to the loop.
        for (;;) {
            ssize_t r = self->readStdOut(buf.data(), buf.size());
            if (r <= 0)
                return;
            got += static_cast<unsigned long long>(r);
            // Pauses once, after at least 4 MiB. The flag stays set, so after the resume the same
            // callback reads through to the end.
            if (!paused && got >= (4u << 20)) {
                paused = true;
                self->wantReadStdOut(false);
                return;
            }
        }
    });
    p.setProcessExitCb([&](int code, int sig) { exits.emplace_back(code, sig); });
    p.exec("head", {"-c", std::to_string(kTotal), "/dev/zero"}, 120., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return paused; }));
    // Taken after the first 4 MiB, so the comparison at the end covers the memory used for the
    // rest of the gigabyte.
    const long rssPaused = proctest::residentBytes();

    // The child fills the pipe and must then block: nothing is read.
    const int fd = p.getStdoutFd();
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    int pending = 0;
    // FIONREAD tells how many bytes wait in the pipe. Polling every millisecond, at most 20000
    // times, gives the child about 20 seconds to fill it.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(ioctl(fd, FIONREAD, &pending), 0);
        if (pending >= capacity)
            break;
        struct timespec ms {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    EXPECT_EQ(pending, capacity);
    const int callsPaused = calls;
    const unsigned long long gotPaused = got;
    // The loop goes on serving other work meanwhile, without calling us.
    for (int i = 0; i < 5; ++i) {
        bool fired = false;
        EventWatcherTimer* t = loop.watchTimer(0.01, [&](int) { fired = true; }, false, true);
        while (!fired)
            loop.run();
        delete t;
    }
    EXPECT_EQ(calls, callsPaused);
    EXPECT_EQ(got, gotPaused);
    EXPECT_TRUE(p.isRunning());

    // The full pipe now wakes the callback again. The total must match to the byte, so what waited
    // in the pipe during the pause is not lost.
    p.wantReadStdOut(true);
    ASSERT_TRUE(runUntil(loop, [&] { return !exits.empty(); }, 120.));
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(exits, (std::vector<std::pair<int, int>>{{0, 0}}));
    // Growth must stay under 32 MiB although nearly 1 GiB has passed through since the pause.
    EXPECT_LT(proctest::residentBytes() - rssPaused, 32l << 20);
}

// A consumer may resume on its own and find the end of file outside the
// output callback: the exit callback must follow all the same.
TEST(ProcessStreaming, EndOfFileReadOutsideTheCallbackStillEndsTheRun)
{
    EventLoop loop;
    qvbackup::Process p(loop);
    bool pausedOnce = false;
    std::vector<std::pair<int, int>> exits;
    // Reads nothing and stops the watch, so the three bytes and the end of file are left for the
    // loop below.
    p.setStdOutCb([&](qvbackup::Process* self) {
        pausedOnce = true;
        self->wantReadStdOut(false);
    });
    p.setProcessExitCb([&](int code, int sig) { exits.emplace_back(code, sig); });
    p.exec("sh", {"-c", "printf abc; exit 2"}, 30., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return pausedOnce; }));
    std::string text;
    char buf[16];
    for (;;) {
        ssize_t r = p.readStdOut(buf, sizeof buf);
        if (r > 0) {
            text.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            break;
        } else {
            // No data yet, but the child still holds the pipe open. Any other error fails the
            // test; otherwise wait a millisecond and try again.
            ASSERT_EQ(errno, EAGAIN);
            struct timespec ms {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    EXPECT_EQ(text, "abc");
    // The loop did not see the end of file itself. The read of 0 above has to count as it, or this
    // wait would run out.
    ASSERT_TRUE(runUntil(loop, [&] { return !exits.empty(); }));
    EXPECT_EQ(exits, (std::vector<std::pair<int, int>>{{2, 0}}));
}

TEST(ProcessStreaming, WithoutCallbacksOutputIsCollected)
{
    EventLoop loop;
    qvbackup::Process p(loop);
    std::vector<std::pair<int, int>> exits;
    p.setProcessExitCb([&](int code, int sig) { exits.emplace_back(code, sig); });
    p.exec("sh", {"-c", "echo o; echo e >&2; exit 1"}, 30., {});
    p.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return !exits.empty(); }));
    EXPECT_EQ(p.getStdout(), "o\n");
    EXPECT_EQ(p.getStderr(), "e\n");
    EXPECT_EQ(exits, (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST(ProcessStreaming, NoCallbackAfterDestruction)
{
    EventLoop loop;
    bool called = false;
    {
        qvbackup::Process p(loop);
        p.setProcessExitCb([&](int, int) { called = true; });
        p.setStdOutCb([&](qvbackup::Process*) { called = true; });
        p.exec("sh", {"-c", "echo x"}, 30., {});
        p.startWatchers();
    }
    // The process is gone, yet the loop has not run since the child started. Turning it for 50 ms
    // gives a leftover watcher the chance to fire and set called.
    bool fired = false;
    EventWatcherTimer* t = loop.watchTimer(0.05, [&](int) { fired = true; }, false, true);
    while (!fired)
        loop.run();
    delete t;
    EXPECT_FALSE(called);
}

namespace {

// Ended, or a zombie whose parent is gone: nothing of it runs any more.
bool ended(pid_t pid, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        std::string st = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = st.rfind(')');
        if (close == std::string::npos || st.compare(close + 2, 1, "Z") == 0)
            return true;
        struct timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace

// What the child started goes with it, however the child ends for us: the
// object destroyed while it runs, or its time limit (which the descendant
// would otherwise hold until the descendant ends, through the pipe).
TEST(ProcessStreaming, AProcessGroupEndsWithItsChild)
{
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "time limit");
        EventLoop loop;
        auto p = std::make_unique<qvbackup::Process>(loop);
        p->ownProcessGroup(true);
        bool exited = false;
        p->setProcessExitCb([&](int, int) { exited = true; });
        // The shell prints the pid of its background sleep and waits for it. When the object is to
        // be destroyed, the limit is 30 seconds so that it does not strike first; otherwise half a
        // second ends the run.
        p->exec("/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, destroy ? 30. : 0.5, {});
        p->startWatchers();
        // Waits for the newline, so that stol does not parse half a number.
        ASSERT_TRUE(runUntil(loop, [&] { return p->getStdout().find('\n') != std::string::npos; }));
        const pid_t descendant = static_cast<pid_t>(std::stol(p->getStdout()));
        ASSERT_GT(descendant, 0);
        if (destroy) {
            p.reset();
        } else {
            ASSERT_TRUE(runUntil(loop, [&] { return exited; }, 10));
            EXPECT_TRUE(p->timedOut());
        }
        EXPECT_TRUE(ended(descendant, 10)) << "the child's own child outlived it";
        ::kill(descendant, SIGKILL);
    }
}

// A child that writes nothing for the inactivity limit is ended as for its
// time limit; one that keeps writing (here to standard error, read by a
// callback) runs on past that limit to its end.
TEST(ProcessStreaming, SilenceForTheInactivityLimitEndsTheChild)
{
    {
        EventLoop loop;
        qvbackup::Process p(loop);
        std::vector<std::string> events;
        p.setInactivityLimit(0.4);
        p.setProcessTimeoutCb([&] { events.push_back("timeout"); });
        p.setProcessExitCb([&](int code, int sig) {
            events.push_back("exit " + std::to_string(code) + " " + std::to_string(sig));
        });
        // The echo proves that output before the silence is kept. The time limit is 30 seconds and
        // the test waits 10, so the 0.4 seconds of silence must be what ends the child.
        p.exec("/bin/sh", {"-c", "echo started; exec sleep 30"}, 30., {});
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return events.size() == 2; }, 10));
        EXPECT_EQ(events, (std::vector<std::string>{"timeout", "exit -1 9"}));
        // The events look the same as for a time limit; this tells the two causes apart.
        EXPECT_TRUE(p.inactive());
        EXPECT_EQ(p.getStdout(), "started\n");
    }
    {
        EventLoop loop;
        qvbackup::Process p(loop);
        std::string err;
        std::vector<std::pair<int, int>> exits;
        bool timeout = false;
        // Twelve lines about 0.1 seconds apart take some 1.2 seconds, more than twice the limit,
        // but each gap is well below it. The child survives only if each output starts the count
        // afresh, including output that a callback reads.
        p.setInactivityLimit(0.5);
        p.setProcessTimeoutCb([&] { timeout = true; });
        p.setStdErrCb([&](qvbackup::Process* self) {
            char buf[256];
            ssize_t r;
            while ((r = self->readStdErr(buf, sizeof buf)) > 0)
                err.append(buf, static_cast<size_t>(r));
        });
        p.setProcessExitCb([&](int code, int sig) { exits.emplace_back(code, sig); });
        p.exec("/bin/sh", {"-c", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $i >&2; sleep 0.1; done"}, 30., {});
        p.startWatchers();
        ASSERT_TRUE(runUntil(loop, [&] { return !exits.empty(); }, 20));
        EXPECT_FALSE(timeout);
        EXPECT_FALSE(p.inactive());
        EXPECT_EQ(exits, (std::vector<std::pair<int, int>>{{0, 0}}));
        EXPECT_EQ(err, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    }
}
