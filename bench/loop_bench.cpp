// The event loop's cost over raw libev, the worker-to-loop wake-up latency,
// and the output queue's throughput.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/WriterInterface.h"

#include <benchmark/benchmark.h>
#include <ev.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Compares layers of the event loop by timing the same small piece of work on each. Two benchmarks
// pass a message over a socket pair and back, one through Socket and ChunkQueue and the other
// through bare watchers, and both run their loop on the benchmark thread until the full echo has
// been counted. A third lets a second thread trigger an async watcher and times the gap up to its
// callback. The last two drain a ChunkQueue into a writer that makes no system call, so that only
// the queue's own work is timed.
constexpr size_t kMessage = 64;

// One round trip of a 64-byte message between the two ends of a socket pair,
// each end a Socket on the library's loop.
void BM_PingPongThroughLoop(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    EventLoop loop;
    Socket::init(loop);
    int fd[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    Socket a(loop, fd[0]);
    Socket b(loop, fd[1]);
    static const std::string msg(kMessage, 'm');
    size_t echoed = 0;
    b.setReadCb([&](const unsigned char* d, size_t n, bool) {
        ChunkQueue q;
        q.add(reinterpret_cast<const char*>(d), n);
        b.send(q);
        return n;
    });
    size_t got = 0;
    a.setReadCb([&](const unsigned char*, size_t n, bool) {
        got += n;
        return n;
    });
    for (auto _ : state) {
        ChunkQueue q;
        q.add(msg.data(), msg.size());
        a.send(q);
        // The target is a running total, since a stream may deliver the 64 bytes in several reads:
        // after three trips got is 192 and the loop runs until it reaches 256.
        size_t want = got + kMessage;
        while (got < want)
            loop.run();
        ++echoed;
    }
    state.SetItemsProcessed(static_cast<int64_t>(echoed));
}
BENCHMARK(BM_PingPongThroughLoop);

// The watcher must stay the first member, because rawReadCb casts the ev_io pointer it receives
// back to the whole struct.
struct RawEnd {
    ev_io w;
    int fd;
    size_t* got;
    bool echo;
};

void rawReadCb(struct ev_loop*, ev_io* w, int)
{
    auto* end = reinterpret_cast<RawEnd*>(w);
    char buf[4096];
    ssize_t n = read(end->fd, buf, sizeof buf);
    if (n <= 0)
        return;
    // The echoing end sends back what it read and leaves the counter alone, so got counts only
    // bytes that made the full trip.
    if (end->echo)
        (void)!write(end->fd, buf, static_cast<size_t>(n));
    else
        *end->got += static_cast<size_t>(n);
}

// The same exchange with two bare libev watchers and plain read/write: the
// floor the loop's locking, queues and callbacks are measured against.
void BM_PingPongRawLibev(benchmark::State& state)
{
    struct ev_loop* loop = ev_loop_new(0);
    int fd[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    size_t got = 0;
    RawEnd a{{}, fd[0], &got, false};
    RawEnd b{{}, fd[1], &got, true};
    ev_io_init(&a.w, rawReadCb, fd[0], EV_READ);
    ev_io_init(&b.w, rawReadCb, fd[1], EV_READ);
    ev_io_start(loop, &a.w);
    ev_io_start(loop, &b.w);
    static const std::string msg(kMessage, 'm');
    size_t echoed = 0;
    for (auto _ : state) {
        (void)!write(fd[0], msg.data(), msg.size());
        size_t want = got + kMessage;
        while (got < want)
            ev_run(loop, EVRUN_ONCE);
        ++echoed;
    }
    ev_io_stop(loop, &a.w);
    ev_io_stop(loop, &b.w);
    ev_loop_destroy(loop);
    close(fd[0]);
    close(fd[1]);
    state.SetItemsProcessed(static_cast<int64_t>(echoed));
}
BENCHMARK(BM_PingPongRawLibev);

// From a worker's trigger to the callback on the loop thread.
void BM_WorkerToLoopWakeup(benchmark::State& state)
{
    EventLoop loop;
    using Clock = std::chrono::steady_clock;
    // Written by the worker and read by the loop's thread, hence atomic; arrived and arrivedAt are
    // plain because the callback sets them inside loop.run() on the thread that reads them.
    std::atomic<int64_t> sentAt{0};
    std::atomic<uint64_t> go{0};
    std::atomic<bool> stop{false};
    bool arrived = false;
    Clock::time_point arrivedAt;
    EventWatcherAsync* a = loop.watchAsync([&] {
        arrivedAt = Clock::now();
        arrived = true;
    }, false);
    std::thread worker([&] {
        uint64_t seen = 0;
        while (!stop) {
            uint64_t g = go.load();
            // The worker polls go and yields until it changes. The benchmark thread raises it
            // again only after the callback has run, so no round is skipped.
            if (g == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = g;
            // The time is stored before the trigger, so the callback cannot run for this round
            // while sentAt still holds the previous one.
            sentAt = Clock::now().time_since_epoch().count();
            a->trigger();
        }
    });
    for (auto _ : state) {
        arrived = false;
        ++go;
        while (!arrived)
            loop.run();
        auto sent = Clock::time_point(Clock::duration(sentAt.load()));
        // Manual time leaves out the worker's delay in noticing go; only the span from just before
        // the trigger to the callback counts.
        state.SetIterationTime(std::chrono::duration<double>(arrivedAt - sent).count());
    }
    stop = true;
    // The worker calls trigger() on the watcher, so it has to be joined before the watcher is
    // deleted.
    worker.join();
    delete a;
}
BENCHMARK(BM_WorkerToLoopWakeup)->UseManualTime();

// Takes everything it is offered, like a socket with room to spare.
class SinkWriter : public WriterInterface {
public:
    ssize_t write(const void*, size_t length) override { return static_cast<ssize_t>(length); }
    ssize_t writev(const struct iovec* iov, int count) override
    {
        // Reports the whole vector as written: three pieces of 16 bytes give 48.
        ssize_t total = 0;
        for (int i = 0; i < count; ++i)
            total += static_cast<ssize_t>(iov[i].iov_len);
        return total;
    }
    ssize_t sendfile(int, off_t, size_t count) override { return static_cast<ssize_t>(count); }
};

void BM_ChunkQueueManySmallChunks(benchmark::State& state)
{
    const int chunks = static_cast<int>(state.range(0));
    SinkWriter sink;
    size_t bytes = 0;
    for (auto _ : state) {
        // Filling the queue is timed along with draining it; 10000 chunks of 16 bytes make 160000
        // bytes per iteration.
        ChunkQueue q;
        for (int i = 0; i < chunks; ++i)
            q.add(std::string("0123456789abcdef"));
        while (!q.empty())
            bytes += static_cast<size_t>(q.send(sink));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_ChunkQueueManySmallChunks)->Arg(10000);

void BM_ChunkQueueOneLargeBuffer(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    SinkWriter sink;
    size_t bytes = 0;
    for (auto _ : state) {
        ChunkQueue q;
        // Allocating and filling the 16 MiB vector falls inside the timed loop too.
        q.add(new std::vector<unsigned char>(size, 'x'));
        while (!q.empty())
            bytes += static_cast<size_t>(q.send(sink));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChunkQueueOneLargeBuffer)->Arg(16 << 20);

} // namespace
