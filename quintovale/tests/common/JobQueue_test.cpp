// The server job queue under real threads: worker counts, bursts, failing
// jobs, shutdown, database jobs on the pool, and HTTP requests answered by
// workers over a real socket.

#include "LoopThread.h"
#include "server/Process/QvServerJobQueue.h"

#include "HttpTestSupport.h"
#include "TestSupport.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

using httptest::Client;
using httptest::Server;


std::unique_ptr<QvServerJobQueueWorker> makeWorker()
{
    return std::make_unique<QvServerJobQueueWorker>();
}

// Blocks jobs until released, like requests that wait for a slow database.
class Gate {
public:
    void wait() { _released.wait(); }
    void open() { _promise.set_value(); }

private:
    std::promise<void> _promise;
    std::shared_future<void> _released{_promise.get_future().share()};
};

} // namespace

TEST(JobQueue, WorkersStartOnDemandUpToTheMaximumAndFallBack)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 3, 3, 10);
    queue.setSpareLinger(std::chrono::milliseconds(20));
    queue.run(makeWorker);
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 3; }));
    EXPECT_EQ(queue.getAliveWorkers(), 3u);

    // A push while workers wait starts none.
    std::promise<void> ran;
    queue.push(Payload(PlainJob([&] { ran.set_value(); })));
    ran.get_future().wait();
    EXPECT_EQ(queue.getAliveWorkers(), 3u);

    // Eleven long jobs: up to ten workers, the eleventh job waits its turn.
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 11; ++i)
        queue.push(Payload(PlainJob([&] {
            ++started;
            gate.wait();
        })));
    ASSERT_TRUE(testsupport::waitUntil([&] { return started == 10; }));
    EXPECT_EQ(queue.getAliveWorkers(), 10u);
    EXPECT_EQ(queue.getQueuedJobs(), 1u);
    gate.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return started == 11; }));
    // Idle workers beyond three leave once their stay is over and are
    // joined by the loop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getAliveWorkers() == 3 && queue.getIdleWorkers() == 3; }));
    EXPECT_EQ(queue.getStartedWorkers(), 10u);
}

// Workers beyond the idle maximum stay for the next burst instead of being
// ended and started again; stopping ends them at once.
TEST(JobQueue, SpareWorkersServeTheNextBurstWithoutNewThreads)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 3, 3, 10);
    queue.setSpareLinger(std::chrono::hours(1));
    queue.run(makeWorker);
    for (int burst = 1; burst <= 3; ++burst) {
        Gate gate;
        std::atomic<int> started{0};
        for (int i = 0; i < 10; ++i)
            queue.push(Payload(PlainJob([&] {
                ++started;
                gate.wait();
            })));
        ASSERT_TRUE(testsupport::waitUntil([&] { return started == 10; })) << "burst " << burst;
        gate.open();
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 10; })) << "burst " << burst;
        EXPECT_EQ(queue.getAliveWorkers(), 10u);
        EXPECT_EQ(queue.getStartedWorkers(), 10u) << "burst " << burst;
    }
    queue.stop();
    EXPECT_EQ(queue.getAliveWorkers(), 0u);
}

namespace {

// Runs fn on the loop thread, as a callback of that loop, and returns once
// it has run (what it pushed is handed over after the callback).
void onLoopThread(LoopThread& lt, const std::function<void()>& fn)
{
    std::promise<void> done;
    EventWatcherAsync* w = lt.loop.watchAsync(
        [&] {
            fn();
            done.set_value();
        },
        true);
    w->trigger();
    done.get_future().wait();
}

} // namespace

// Jobs pushed by the loop thread in one callback are handed over together
// when the iteration ends: the one wake it makes must still reach every
// waiting worker (each passes it on), and workers must be started for the
// rest, or the gated jobs below never all start.
TEST(JobQueue, ABatchPushedByTheLoopThreadReachesEveryWorkerItNeeds)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 3, 3, 10);
    queue.setSpareLinger(std::chrono::hours(1));
    queue.run(makeWorker);
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 3; }));
    for (int burst = 1; burst <= 2; ++burst) {
        Gate gate;
        std::atomic<int> started{0};
        int startedInCallback = -1;
        onLoopThread(lt, [&] {
            for (int i = 0; i < 10; ++i)
                queue.push(Payload(PlainJob([&] {
                    ++started;
                    gate.wait();
                })));
            startedInCallback = started.load();
        });
        EXPECT_EQ(startedInCallback, 0) << "burst " << burst << ": a job ran before the iteration ended";
        ASSERT_TRUE(testsupport::waitUntil([&] { return started == 10; })) << "burst " << burst << ": " << started;
        gate.open();
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 10; })) << "burst " << burst;
        EXPECT_EQ(queue.getStartedWorkers(), 10u) << "burst " << burst;
    }
    queue.stop();
    EXPECT_EQ(queue.getAliveWorkers(), 0u);
}

namespace {

// CPU time of the whole process (every thread) in microseconds.
long processCpuUs()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

} // namespace

// Workers that watched for the next job while a stream of them came must
// go to sleep once it stops: a watch that did not end would hold a CPU for
// as long as the queue is idle.
TEST(JobQueue, IdleWorkersUseNoCpuOnceAStreamOfJobsEnds)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 4, 4, 4);
    queue.run(makeWorker);
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 4; }));
    // Batches from the loop thread and single jobs from this one, close
    // together, so that the workers' watches catch jobs and grow.
    std::atomic<int> ran{0};
    int pushed = 0;
    for (int round = 0; round < 200; ++round) {
        onLoopThread(lt, [&] {
            for (int i = 0; i < 3; ++i)
                queue.push(Payload(PlainJob([&] { ++ran; })));
        });
        queue.push(Payload(PlainJob([&] { ++ran; })));
        pushed += 4;
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return ran == pushed; })) << ran << " of " << pushed;
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.getIdleWorkers() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = processCpuUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long used = processCpuUs() - before;
    // One worker spinning through the pause would use the whole 400 ms.
    EXPECT_LT(used, 40000) << "the idle pool used " << used << " us of CPU in 400 ms";
    queue.stop();
}

// Stopped from a loop callback right behind its pushes, the queue does not
// leave the batch's hand-over pending on the loop it outlives.
TEST(JobQueue, StoppingOnTheLoopThreadTakesTheBatchAlong)
{
    LoopThread lt;
    auto queue = std::make_unique<QvServerJobQueue>(&lt.loop, 1, 1, 1);
    queue->run(makeWorker);
    std::atomic<int> ran{0};
    onLoopThread(lt, [&] {
        for (int i = 0; i < 5; ++i)
            queue->push(Payload(PlainJob([&] { ++ran; })));
        queue.reset();
    });
    // The loop goes on without touching the queue that is gone.
    std::atomic<bool> later{false};
    onLoopThread(lt, [&] { later = true; });
    EXPECT_TRUE(later);
    EXPECT_LE(ran.load(), 5);
}

TEST(JobQueue, ABurstRunsEveryJobExactlyOnceDespiteFailingJobs)
{
    testsupport::CaptureChannel log(Log::ERR);
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 3, 3, 10);
    queue.run(makeWorker);
    constexpr int kJobs = 10000;
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> done{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < 4; ++p) {
        pushers.emplace_back([&, p] {
            for (int i = p; i < kJobs; i += 4) {
                queue.push(Payload(PlainJob([&, i] {
                    ++runs[i];
                    ++done;
                    switch (i % 100) {
                    case 1:
                        throw std::runtime_error("job failed");
                    case 2:
                        throw 42;
                    default:
                        break;
                    }
                })));
            }
        });
    }
    for (auto& t : pushers)
        t.join();
    ASSERT_TRUE(testsupport::waitUntil([&] { return done == kJobs; }));
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_LE(queue.getAliveWorkers(), 10u);
    // A job counts itself done before it throws: the workers' log lines are
    // complete only once they have all been joined.
    queue.stop();
    size_t failures = 0;
    for (const auto& [level, text] : log.got)
        if (text == "Exception escaped a job: job failed" || text == "Unknown exception escaped a job")
            ++failures;
    EXPECT_EQ(failures, 200u);
}

// With no idle worker allowed and no stay, the one worker leaves after
// every job; a job pushed while it is on its way out must start the next
// worker. (It once counted itself gone only after releasing the queue, and
// a push in that gap found the pool full and left its job queued for
// nobody.) With a short stay, pushes also meet the worker while its stay
// runs out.
class JobQueueLeaving : public ::testing::TestWithParam<int> {};

TEST_P(JobQueueLeaving, AJobPushedWhileTheOnlyWorkerLeavesStillRuns)
{
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 1, 0, 1);
    queue.setSpareLinger(std::chrono::milliseconds(GetParam()));
    queue.run(makeWorker);
    std::atomic<int> done{0};
    // Watched without sleeping, so that the next push follows the end of a
    // job by a delay that sweeps the worker's whole way out.
    auto await = [&](int value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::kWaitSeconds);
        for (unsigned spin = 1; done.load() != value; ++spin)
            if (spin % 1024 == 0 && std::chrono::steady_clock::now() > until)
                return false;
        return true;
    };
    for (int i = 1; i <= 1000; ++i) {
        queue.push(Payload(PlainJob([&done, i] { done.store(i); })));
        ASSERT_TRUE(await(i)) << "job " << i << " never ran";
        for (int delay = i % 200; delay > 0; --delay)
            std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    EXPECT_LE(queue.getAliveWorkers(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Linger, JobQueueLeaving, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

TEST(JobQueue, StoppingLetsBusyWorkersEmptyTheQueue)
{
    LoopThread lt;
    std::atomic<int> ran{0};
    {
        QvServerJobQueue queue(&lt.loop, 2, 2, 2);
        queue.run(makeWorker);
        Gate gate;
        std::atomic<int> busy{0};
        for (int i = 0; i < 2; ++i)
            queue.push(Payload(PlainJob([&] {
                ++busy;
                gate.wait();
                ++ran;
            })));
        ASSERT_TRUE(testsupport::waitUntil([&] { return busy == 2; }));
        for (int i = 0; i < 50; ++i)
            queue.push(Payload(PlainJob([&] { ++ran; })));
        std::thread opener([&] {
            std::this_thread::yield();
            gate.open();
        });
        queue.stop();
        opener.join();
        // Jobs pushed after stopping are kept but no worker starts for them.
        queue.push(Payload(PlainJob([&] { ran += 1000; })));
    }
    EXPECT_EQ(ran.load(), 52);
}

TEST(JobQueue, JobsWithoutAServerWorkerObjectDoNothing)
{
    struct OtherWorker : WorkerBase {};
    // With a factory that gives no object the job would be lost: the
    // process stops instead (checked in a child). The child is a fresh run
    // of this program and starts before any thread of the test: a child
    // forked while the loop and worker threads hold locks can hang or abort.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QvServerJobQueueWorker* none = nullptr;
            PlainJob job = [] {};
            invokeJobQueueWorker<PlainJob>(none, job);
        },
        "");
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 1, 1, 1);
    std::atomic<bool> ran{false};
    queue.run([] { return std::unique_ptr<QvServerJobQueueWorker>(); });
    OtherWorker other;
    PlainJob job = [&] { ran = true; };
    invokeJobQueueWorker<PlainJob>(&other, job);
    nlohmann::json value = {{"k", 1}};
    QvServerJobQueueWorker server;
    invokeJobQueueWorker<nlohmann::json>(&server, value);
    EXPECT_FALSE(ran);
    EXPECT_EQ(QvServerJobQueueWorker::getWorkerObject(), nullptr);
    std::promise<QvServerJobQueueWorker*> seen;
    QvServerJobQueue second(&lt.loop, 1, 1, 1);
    second.run(makeWorker);
    second.push(Payload(PlainJob([&] { seen.set_value(QvServerJobQueueWorker::getWorkerObject()); })));
    EXPECT_NE(seen.get_future().get(), nullptr);
}

TEST(JobQueue, DatabaseJobsTakeAPooledConnectionAndSurviveDatabaseErrors)
{
    testsupport::TempDir dir("qvjq");
    DbPool::init("", dir / "jobs.db", "", "", "sqlite", "create", QV_DB_DRIVER_BUILD_DIR);
    testsupport::CaptureChannel log(Log::EMERG);
    LoopThread lt;
    QvServerJobQueue queue(&lt.loop, 1, 1, 1);
    queue.run(makeWorker);
    std::promise<void> done;
    std::thread::id first, second;
    queue.push(Payload(DbJob([&](DB::Connection& c) {
        first = std::this_thread::get_id();
        c.exec("SELECT * FROM NO_SUCH_TABLE");
    })));
    queue.push(Payload(DbJob([&](DB::Connection& c) {
        second = std::this_thread::get_id();
        c.exec("CREATE TABLE T (A INTEGER)");
        done.set_value();
    })));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)), std::future_status::ready);
    queue.stop();
    EXPECT_EQ(first, second);
    ASSERT_FALSE(log.got.empty());
    EXPECT_EQ(log.got[0].second.rfind("Database exception while processing job: ", 0), 0u) << log.got[0].second;
    DbPool::cleanup();
}

// Requests whose routes are flagged for the job queue are answered by its
// workers, also when many arrive at once on several connections.
TEST(JobQueue, HttpRequestsAreAnsweredByWorkers)
{
    Server server;
    QvServerJobQueue queue(&server.loop, 3, 3, 10);
    HttpRouter router([&](HttpRequest& r) { queue.push(static_cast<Request*>(&r)); });
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;
    router.get("/work/{n:^\\d+$}", true, [&](HttpRequest& r) {
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
        }
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add("done " + r.uriVar("n"));
        r.answer(res);
    });
    server.configure = [&](HttpConnection& c) {
        c.setHeaderReadyCb([&](HttpRequest& r) { return router.preflightRoute(r); });
        c.setRequestCompleteCb([&](HttpRequest& r) { return router.completeRoute(r); });
    };
    queue.run(makeWorker);

    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < 4; ++c) {
        clients.push_back(std::make_unique<Client>(server));
        std::string pipelined;
        for (int i = 0; i < 5; ++i)
            pipelined += "GET /work/" + std::to_string(c * 10 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_TRUE(clients.back()->send(pipelined));
    }
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 5; ++i) {
            auto res = clients[c]->next();
            ASSERT_TRUE(res.has_value());
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->body, "done " + std::to_string(c * 10 + i));
        }
    }
    std::lock_guard<std::mutex> lock(threadsMutex);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

namespace {

// A server whose routes run on workers, one of them held until the test
// lets it answer, next to a route answered on the loop thread.
struct WorkerRoutes {
    Server server;
    QvServerJobQueue queue{&server.loop, 3, 3, 10};
    HttpRouter router{[this](HttpRequest& r) { queue.push(static_cast<Request*>(&r)); }};
    Gate gate;
    std::atomic<bool> slowStarted{false};
    std::atomic<int> loopRuns{0};
    const std::string big = std::string(300000, 'b'); // more than a worker writes itself

    WorkerRoutes()
    {
        auto answer = [](HttpRequest& r, const std::string& body) {
            HttpResponse res(r);
            res.contentType("text/plain");
            res.add(body);
            r.answer(res);
        };
        router.get("/slow", true, [this, answer](HttpRequest& r) {
            slowStarted = true;
            gate.wait();
            answer(r, "slow");
        });
        router.get("/big", true, [this, answer](HttpRequest& r) { answer(r, big); });
        router.get("/work/{n:^\\d+$}", true, [answer](HttpRequest& r) { answer(r, "done " + r.uriVar("n")); });
        router.get("/loop", false, [this, answer](HttpRequest& r) {
            ++loopRuns;
            answer(r, "loop");
        });
        server.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router.preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router.completeRoute(r); });
        };
        queue.run(makeWorker);
    }
};

} // namespace

// Requests pipelined behind one that a worker holds reach the connection
// while the worker works; none of them is read (the loop route does not
// run) until that answer is out, and every answer, written by a worker
// itself or queued behind a large one, comes in the order asked.
TEST(JobQueue, PipelinedRequestsWaitForTheWorkersAnswerAndComeBackInOrder)
{
    WorkerRoutes w;
    Client client(w.server);
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /work/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /work/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.waitFor([&] { return w.slowStarted.load(); }));
    client.waitFor([] { return false; }, 0.1);
    EXPECT_EQ(w.loopRuns.load(), 0) << "a request read while a worker holds the one before it";
    EXPECT_TRUE(client.received.empty());
    w.gate.open();
    for (const std::string& body : {std::string("slow"), std::string("loop"), w.big, std::string("done 1"),
                                    std::string("done 2")}) {
        auto res = client.next();
        ASSERT_TRUE(res.has_value()) << body.substr(0, 10);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.size(), body.size());
        EXPECT_TRUE(res->body == body) << body.substr(0, 10);
    }
    EXPECT_EQ(w.loopRuns.load(), 1);
}

// A client that ends its side right behind its request still gets the
// answer a worker writes later, and only then is the connection closed.
TEST(JobQueue, AClientThatEndsItsSideGetsTheWorkersAnswerBeforeTheClose)
{
    WorkerRoutes w;
    Client client(w.server);
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_TRUE(client.waitFor([&] { return w.slowStarted.load(); }));
    client.waitFor([] { return false; }, 0.1);
    EXPECT_FALSE(client.eof) << "closed while the worker still had the request";
    w.gate.open();
    auto res = client.next();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "slow");
    EXPECT_TRUE(client.waitClosed());
}

// Nothing should route another kind of request here, but one that arrives
// is answered (here: aborted) and logged rather than left waiting for ever.
TEST(JobQueue, ARequestOfAnotherKindIsNotLeftUnanswered)
{
    class OtherRequest : public Request {
    public:
        OtherRequest() : Request(nullptr) {}
        std::string getLanguage() const override { return "en"; }
        const std::string& operator[](const std::string&) const override { return empty; }
        const std::string& getParam(const std::string&, const char*) const override { return empty; }
        bool hasParam(const std::string&) const override { return false; }
        void abort() override { aborted = true; }
        const std::string& getPeerAddr() const override { return empty; }
        const std::string& getPeerPort() const override { return empty; }
        int32_t getPeerPid() const override { return 0; }
        int32_t getPeerUid() const override { return 0; }
        int32_t getPeerGid() const override { return 0; }
        const std::string& getServerAddr() const override { return empty; }
        const std::string& getServerPort() const override { return empty; }
        std::string empty;
        std::atomic<bool> aborted{false};
    };
    testsupport::CaptureChannel log(Log::ERR);
    OtherRequest request;
    QvServerJobQueueWorker worker;
    Request* asRequest = &request;
    invokeJobQueueWorker<Request*>(&worker, asRequest);
    EXPECT_TRUE(request.aborted);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_NE(log.got[0].second.find("request of unexpected type"), std::string::npos);
}
