// The server job queue against a plain mutex + condition-variable queue with
// the same number of threads: hand-off latency (push to start) and
// throughput; and message-bus fan-out to 100 subscribers.

#include "BenchSmoke.h"
#include "LoopThread.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr unsigned kThreads = 3;


// The reference: a fixed set of threads around one mutex-guarded deque.
class PlainQueue {
public:
    PlainQueue()
    {
        for (unsigned i = 0; i < kThreads; ++i)
            _threads.emplace_back([this] { run(); });
    }
    ~PlainQueue()
    {
        {
            std::lock_guard<std::mutex> lock(_m);
            _stop = true;
        }
        _cv.notify_all();
        for (auto& t : _threads)
            t.join();
    }
    void push(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(_m);
            _jobs.push_back(std::move(job));
        }
        _cv.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(_m);
                _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
                if (_jobs.empty())
                    return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            job();
        }
    }
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

double processCpuSeconds()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <typename Push>
void latency(benchmark::State& st, Push push)
{
    for (auto _ : st) {
        std::atomic<bool> started{false};
        const auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point t1;
        push([&] {
            t1 = std::chrono::steady_clock::now();
            started.store(true, std::memory_order_release);
        });
        while (!started.load(std::memory_order_acquire)) {
        }
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

template <typename Push>
void throughput(benchmark::State& st, Push push)
{
    constexpr int kBatch = 10000;
    for (auto _ : st) {
        std::atomic<int> done{0};
        for (int i = 0; i < kBatch; ++i)
            push([&] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load() < kBatch)
            std::this_thread::yield();
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_HandOffJobQueue(benchmark::State& st)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, kThreads, kThreads, kThreads);
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    latency(st, [&](std::function<void()> f) { queue.push(Payload(PlainJob(std::move(f)))); });
}
BENCHMARK(BM_HandOffJobQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandOffPlainQueue(benchmark::State& st)
{
    PlainQueue queue;
    latency(st, [&](std::function<void()> f) { queue.push(std::move(f)); });
}
BENCHMARK(BM_HandOffPlainQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ThroughputJobQueue(benchmark::State& st)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, kThreads, kThreads, kThreads);
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    throughput(st, [&](std::function<void()> f) { queue.push(Payload(PlainJob(std::move(f)))); });
}
BENCHMARK(BM_ThroughputJobQueue)->Unit(benchmark::kMillisecond);

void BM_ThroughputPlainQueue(benchmark::State& st)
{
    PlainQueue queue;
    throughput(st, [&](std::function<void()> f) { queue.push(std::move(f)); });
}
BENCHMARK(BM_ThroughputPlainQueue)->Unit(benchmark::kMillisecond);

// Fifty clients that each wait for their answer and a moment more before
// they ask again, against the panel's pool (3 workers, 3 idle, at most 10),
// each job waiting 200 us like a session check on the database: worker
// threads started per second when a worker beyond the idle three leaves at
// once (arg 0, how the pool behaved before) and when it stays 5 s (arg
// 5000, the panel's setting); and the process's CPU time per request (the
// clients' share included, the same on both sides).
void BM_WorkerChurn(benchmark::State& st)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 3, 3, 10);
    queue.setSpareLinger(std::chrono::milliseconds(st.range(0)));
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    constexpr int kClients = 50;
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            auto think = std::chrono::microseconds(200 + 40 * c);
            while (!stop.load(std::memory_order_relaxed)) {
                std::atomic<bool> done{false};
                queue.push(Payload(PlainJob([&] {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    done.store(true);
                    done.notify_one();
                })));
                done.wait(false);
                answered.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(think);
            }
        });
    // Past the start, when the pool has grown once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const unsigned long started0 = queue.getStartedWorkers();
    const long answered0 = answered.load();
    const double cpu0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st)
        std::this_thread::sleep_for(std::chrono::seconds(3));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["threads_per_s"] = static_cast<double>(queue.getStartedWorkers() - started0) / secs;
    const long requests = answered.load() - answered0;
    st.counters["requests_per_s"] = static_cast<double>(requests) / secs;
    st.counters["cpu_us_per_request"] = (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(requests);
    stop = true;
    for (auto& t : clients)
        t.join();
}
BENCHMARK(BM_WorkerChurn)->Arg(0)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Rounds of arg tiny jobs started from one loop callback, each handed to
// run; the bench thread waits for the round's last job. cpu_us_per_job is
// the process's CPU time per job, the waiting bench thread included.
void loopRounds(benchmark::State& st, EventLoop& loop, const std::function<void(PlainJob)>& run)
{
    const int perIteration = static_cast<int>(st.range(0));
    std::atomic<int> done{0};
    std::atomic<bool> all{false};
    EventWatcherAsync* pusher = loop.watchAsync(
        [&] {
            for (int i = 0; i < perIteration; ++i)
                run(PlainJob([&] {
                    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == perIteration) {
                        all.store(true);
                        all.notify_one();
                    }
                }));
        },
        false);
    long jobs = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : st) {
        done = 0;
        all = false;
        pusher->trigger();
        all.wait(false);
        jobs += perIteration;
    }
    st.counters["cpu_us_per_job"] = (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(jobs);
    delete pusher;
}

// The loop thread hands over the requests it parsed in one iteration: each
// round pushes its jobs to four workers. What the hand-off costs beyond the
// jobs.
void BM_LoopHandOff(benchmark::State& st)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 4, 4, 4);
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    loopRounds(st, lt.loop, [&](PlainJob job) { queue.push(Payload(std::move(job))); });
}
BENCHMARK(BM_LoopHandOff)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// The same rounds with the jobs run in the loop callback itself: what the
// round costs without a hand-off (the wake-ups of the loop and of the bench
// thread). BM_LoopHandOff's cpu_us_per_job less this one's is what the
// hand-off to the workers costs per job.
void BM_LoopInline(benchmark::State& st)
{
    LoopThread lt;
    loopRounds(st, lt.loop, [](PlainJob job) { job(); });
}
BENCHMARK(BM_LoopInline)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// One message to 100 subscribers, delivered by a drain on the loop thread.
void BM_BusFanOut100(benchmark::State& st)
{
    LoopThread lt;
    QvMessageBus bus;
    bus.init(&lt.loop, {});
    std::atomic<int> got{0};
    for (int i = 0; i < 100; ++i)
        bus.connect(MessageBusTypes::LiveStats, UUIDv4(), [&](nlohmann::json, QvMessageBus::status&) { got.fetch_add(1); });
    const nlohmann::json payload = {{"hostId", "web1"}, {"stats", {{"cpu", 12.5}, {"load", {0.5, 0.4, 0.3}}}}};
    for (auto _ : st) {
        const int target = got.load() + 100;
        bus.send(MessageBusTypes::LiveStats, UUID(), payload);
        while (got.load() < target)
            std::this_thread::yield();
    }
    st.SetItemsProcessed(st.iterations() * 100);
    bus.shutdown();
}
BENCHMARK(BM_BusFanOut100)->Unit(benchmark::kMicrosecond);

} // namespace
