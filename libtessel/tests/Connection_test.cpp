#include "libtessel/Socket/Connection.h"

#include "libtessel/Socket/EventLoop.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace connection_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

const bool g_sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct Text : SerializableInterface {
    std::string text;
    explicit Text(std::string t)
        : text(std::move(t))
    {
    }
    void serialize(ChunkQueue& q) const override { q.add(text); }
};

// A line-echo connection that records its life.
class EchoConnection : public Connection {
public:
    EchoConnection(ConnectionManager* m, Socket&& s, std::vector<std::string>* log)
        : Connection(m, std::move(s))
        , _log(log)
    {
    }
    ~EchoConnection() override { _log->push_back("destroyed"); }

    size_t ioRead(const unsigned char* d, size_t n, bool) override
    {
        std::string in(reinterpret_cast<const char*>(d), n);
        _log->push_back("read:" + in);
        if (in == "quit") {
            _socket.close(); // the socket is gone while we are on the stack
            _log->push_back("ioRead returns");
            return n;
        }
        send(Text("echo:" + in));
        return n;
    }
    void socketClosedHandler() override
    {
        _log->push_back("closed");
        _manager->markConnectionCleanup(*this);
    }
    void abort() override {}
    int send(const SerializableInterface& obj) override
    {
        ChunkQueue q;
        obj.serialize(q);
        return _socket.send(q);
    }
    int sendRaw(ChunkQueue& q) override { return _socket.send(q); }
    Socket& socket() { return _socket; }

private:
    std::vector<std::string>* _log;
};

struct Peer {
    int fd[2];
    Peer() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Peer()
    {
        if (fd[1] >= 0)
            close(fd[1]);
    }
    int take()
    {
        int f = fd[0];
        fd[0] = -1;
        return f;
    }
    int remote() const { return fd[1]; }
};

std::string readSome(int fd)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { Socket::init(loop); }
    EchoConnection* open(ConnectionManager& m, Peer& p, std::vector<std::string>* log)
    {
        auto* c = new EchoConnection(&m, Socket(loop, p.take()), log);
        m.registerConnection(c);
        return c;
    }
    EventLoop loop;
};

} // namespace

TEST_F(ConnectionTest, ReadsThroughIoReadAndAnswersThroughTheSocket)
{
    std::vector<std::string> log; // outlives the manager, which logs into it
    ConnectionManager m(&loop);
    Peer p;
    open(m, p, &log);
    ASSERT_EQ(write(p.remote(), "hi", 2), 2);
    ASSERT_TRUE(runUntil(loop, [&] { return !log.empty(); }));
    EXPECT_EQ(log[0], "read:hi");
    runFor(loop, 0.02);
    EXPECT_EQ(readSome(p.remote()), "echo:hi");
}

TEST_F(ConnectionTest, ClosedConnectionIsDestroyedOnlyAfterItsHandlersReturned)
{
    std::vector<std::string> log; // outlives the manager, which logs into it
    ConnectionManager m(&loop);
    Peer p;
    open(m, p, &log);
    EXPECT_EQ(m.openConnections(), 1u);
    ASSERT_EQ(write(p.remote(), "quit", 4), 4);
    ASSERT_TRUE(runUntil(loop, [&] { return !log.empty() && log.back() == "destroyed"; }));
    EXPECT_EQ(log, (std::vector<std::string>{"read:quit", "ioRead returns", "closed", "destroyed"}))
        << "the close callback runs once after ioRead, the destruction comes last";
    EXPECT_EQ(m.openConnections(), 0u);
}

TEST_F(ConnectionTest, OpenCountDropsAtMarkingNotAtDestruction)
{
    std::vector<std::string> la, lb;
    ConnectionManager m(&loop);
    Peer a, b;
    EchoConnection* ca = open(m, a, &la);
    open(m, b, &lb);
    EXPECT_EQ(m.openConnections(), 2u);
    m.markConnectionCleanup(*ca);
    EXPECT_EQ(m.openConnections(), 1u);
    EXPECT_TRUE(la.empty()) << "not destroyed yet";
    m.markConnectionCleanup(*ca); // harmless
    ASSERT_TRUE(runUntil(loop, [&] { return la == std::vector<std::string>{"destroyed"}; }));
    EXPECT_EQ(m.openConnections(), 1u);
}

TEST_F(ConnectionTest, IdentityComparison)
{
    std::vector<std::string> la, lb;
    ConnectionManager m(&loop);
    Peer a, b;
    EchoConnection* ca = open(m, a, &la);
    EchoConnection* cb = open(m, b, &lb);
    EXPECT_TRUE(*ca == *ca);
    EXPECT_FALSE(*ca == *cb) << "both have the same peer process, still two connections";
    EXPECT_FALSE(ca->hasTls());
    EXPECT_EQ(ca->getLastTlsErrno(), 0u);
    EXPECT_THROW(ca->getPeerCertificate(), std::runtime_error);
}

TEST_F(ConnectionTest, DestroyingTheManagerDestroysEverythingWithoutCallbacks)
{
    auto sentinel = std::make_shared<int>(0);
    std::vector<std::string> la, lb;
    int ran = 0;
    {
        ConnectionManager m(&loop);
        Peer a, b;
        EchoConnection* ca = open(m, a, &la);
        open(m, b, &lb);
        m.markConnectionCleanup(*ca);
        m.spoolAsyncCallback([sentinel, &ran] { ++ran; });
        EXPECT_EQ(sentinel.use_count(), 2);
    }
    EXPECT_EQ(la, std::vector<std::string>{"destroyed"});
    EXPECT_EQ(lb, std::vector<std::string>{"destroyed"}) << "no close callback while the manager goes";
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_EQ(ran, 0);
}

TEST_F(ConnectionTest, CallbacksFromTwoWorkersRunOnTheLoopThreadInEachWorkersOrder)
{
    ConnectionManager m(&loop);
    std::thread::id loopThread = std::this_thread::get_id();
    std::vector<std::pair<int, int>> ran; // loop thread only
    std::atomic<int> wrongThread{0};
    constexpr int kEach = 300;
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i)
                m.spoolAsyncCallback([&, w, i] {
                    if (std::this_thread::get_id() != loopThread)
                        ++wrongThread;
                    ran.emplace_back(w, i);
                });
        });
    ASSERT_TRUE(runUntil(loop, [&] { return ran.size() == 2 * kEach; }));
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(wrongThread, 0);
    int next[2] = {0, 0};
    for (auto [w, i] : ran) {
        ASSERT_EQ(i, next[w]);
        ++next[w];
    }
}

TEST_F(ConnectionTest, SpooledCallbackMaySpoolTheNextStep)
{
    ConnectionManager m(&loop);
    std::vector<int> ran;
    m.spoolAsyncCallback([&] {
        ran.push_back(1);
        m.spoolAsyncCallback([&] { ran.push_back(2); });
    });
    ASSERT_TRUE(runUntil(loop, [&] { return ran.size() == 2; }, 2.0));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(ConnectionTest, ThrowingCallbackLeavesTheLoopAndTheRestStillRun)
{
    ConnectionManager m(&loop);
    std::vector<int> ran;
    m.spoolAsyncCallback([&] { ran.push_back(1); });
    m.spoolAsyncCallback([] { throw std::runtime_error("spooled failure"); });
    m.spoolAsyncCallback([&] { ran.push_back(3); });
    EXPECT_THROW(runUntil(loop, [&] { return ran.size() == 2; }, 2.0), std::runtime_error);
    ASSERT_TRUE(runUntil(loop, [&] { return ran.size() == 2; }, 2.0));
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// A quiet callback does not wake the loop, yet it never waits for ever: on
// a loop with nothing else to do it runs by the timer that bounds its wait,
// and one spooled while that timer's stretch ends, or after it, runs as a
// loud one; a loud one spooled behind it by the same thread runs after it
// (and is not held back by it). The rounds spool at delays that fall before,
// at and after the end of the stretch.
TEST_F(ConnectionTest, QuietCallbacksRunInTheirOrderWithoutAWakeAndNoneIsLeftBehind)
{
    ConnectionManager m(&loop);
    // A socket that has taken no input.
    Peer peer;
    const Socket quietInput(loop, peer.take());
    std::atomic<bool> stop{false};
    std::thread loopThread([&] {
        while (!stop.load())
            loop.run();
    });
    std::atomic<int> allowed{0};
    std::atomic<int> ran{0};
    std::atomic<int> outOfOrder{0};
    constexpr int kRounds = 400;
    int lost = -1;
    for (int round = 0; round < kRounds && lost < 0; ++round) {
        m.spoolAsyncCallback([&] {
            m.allowQuietCallbacks();
            ++allowed;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (allowed.load() != round + 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // The delay is the case, not a wait: 0 to 12 ms, against a stretch
        // that ends 5 to 10 ms after it began.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 12000));
        // Every other round the quiet one comes alone: nothing but the
        // timer, or its being spooled loudly, runs it then.
        const bool alone = round % 2 == 0;
        std::thread worker([&, round, alone] {
            m.spoolQuietCallback([&, round, alone] { ran.store(2 * round + (alone ? 2 : 1)); }, quietInput);
            if (!alone)
                m.spoolAsyncCallback([&, round] {
                    if (ran.load() != 2 * round + 1)
                        ++outOfOrder;
                    ran.store(2 * round + 2);
                });
        });
        worker.join();
        while (ran.load() != 2 * round + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (ran.load() != 2 * round + 2)
            lost = round;
    }
    EXPECT_EQ(lost, -1) << "round " << lost << " never ran its callbacks";
    EXPECT_EQ(outOfOrder.load(), 0);

    // Alone, with nothing else to wake the loop: the timer runs it.
    m.spoolAsyncCallback([&] {
        m.allowQuietCallbacks();
        ++allowed;
    });
    while (allowed.load() != kRounds + 1)
        std::this_thread::yield();
    std::atomic<bool> alone{false};
    std::thread([&] { m.spoolQuietCallback([&] { alone = true; }, quietInput); }).join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!alone.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(alone.load());
    stop = true;
    loop.wakeup();
    loopThread.join();
}

// Workers answer on connections and mark them for clean-up while the loop
// reads, writes and destroys; every connection is destroyed exactly once.
TEST_F(ConnectionTest, WorkersSendAndMarkWhileTheLoopServes)
{
    constexpr int kConns = 16;
    std::vector<std::vector<std::string>> logs(kConns);
    ConnectionManager m(&loop);
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<EchoConnection*> conns;
    for (int i = 0; i < kConns; ++i) {
        peers.push_back(std::make_unique<Peer>());
        conns.push_back(open(m, *peers.back(), &logs[i]));
    }
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < kConns; i += 4) {
                for (int k = 0; k < 50; ++k)
                    conns[i]->send(Text("x"));
                // A marked connection is no longer the marker's to touch: the
                // loop marks it again only while it has not destroyed it.
                m.markConnectionCleanup(*conns[i]);
                m.spoolAsyncCallback([&, i] {
                    if (logs[i].empty() || logs[i].back() != "destroyed")
                        m.markConnectionCleanup(*conns[i]);
                });
            }
            ++done;
        });
    ASSERT_TRUE(runUntil(loop, [&] {
        if (done != 4)
            return false;
        for (auto& l : logs)
            if (l.empty() || l.back() != "destroyed")
                return false;
        return true;
    }, 20.0));
    for (auto& t : workers)
        t.join();
    for (auto& l : logs)
        EXPECT_EQ(std::count(l.begin(), l.end(), "destroyed"), 1);
    EXPECT_EQ(m.openConnections(), 0u);
}

namespace {

// Gone before its creator registers it: the socket closes and the connection
// marks itself while it is being constructed.
class ClosedAtOnce : public Connection {
public:
    ClosedAtOnce(ConnectionManager* m, Socket&& s, bool* destroyed)
        : Connection(m, std::move(s))
        , _destroyed(destroyed)
    {
        _socket.close();
        socketClosedHandler();
    }
    ~ClosedAtOnce() override { *_destroyed = true; }
    size_t ioRead(const unsigned char*, size_t n, bool) override { return n; }
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    int send(const SerializableInterface&) override { return 1; }
    int sendRaw(ChunkQueue&) override { return 1; }

private:
    bool* _destroyed;
};

} // namespace

TEST_F(ConnectionTest, ConnectionMarkedBeforeItsRegistrationIsReaped)
{
    bool destroyed = false;
    ConnectionManager m(&loop);
    Peer p;
    m.registerConnection(new ClosedAtOnce(&m, Socket(loop, p.take()), &destroyed));
    EXPECT_EQ(m.openConnections(), 0u);
    EXPECT_TRUE(runUntil(loop, [&] { return destroyed; }));
}

} // namespace connection_test
