// Several loop threads side by side, each with its own sockets and
// connections, as a server with more than one loop runs them.

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Socket.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace loops_test {

namespace {

// A loop of its own on a thread of its own.
class Runner {
public:
    Runner()
        : _thread([this] {
            while (!_stop)
                loop.run();
        })
    {
    }
    ~Runner() { stop(); }
    void stop()
    {
        if (!_thread.joinable())
            return;
        _stop = true;
        loop.wakeup();
        _thread.join();
    }

    EventLoop loop{EventLoop::Kind::Own};

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A loopback listener and the connections made to it: the accepted ends
// go to the code under test, the connecting ends stay here.
class Loopback {
public:
    Loopback()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(_listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(_listener, 256), 0);
        EXPECT_EQ(::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        _address = a;
    }
    ~Loopback()
    {
        for (int fd : _remote)
            ::close(fd);
        ::close(_listener);
    }
    // The accepted end of a new connection.
    int accepted()
    {
        int remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(remote, reinterpret_cast<const sockaddr*>(&_address), sizeof _address), 0);
        _remote.push_back(remote);
        return ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int _listener = -1;
    sockaddr_in _address{};
    std::vector<int> _remote;
};

int64_t secondsNow()
{
    return static_cast<int64_t>(time(nullptr));
}

} // namespace

// Each loop keeps the deadlines of its own sockets and runs them on its own
// thread: a socket is never timed out by another loop's thread.
TEST(Loops, EachLoopTimesOutItsOwnSocketsOnItsOwnThread)
{
    Runner a, b;
    Loopback peers;
    struct Watched {
        std::unique_ptr<Socket> socket;
        std::atomic<bool> closed{false};
        std::atomic<bool> onItsThread{false};
    };
    Watched onA, onB;
    for (auto [w, runner, other] : {std::tuple{&onA, &a, &b}, std::tuple{&onB, &b, &a}}) {
        w->socket = std::make_unique<Socket>(runner->loop, peers.accepted());
        Socket* s = w->socket.get();
        EventLoop* own = &runner->loop;
        EventLoop* foreign = &other->loop;
        s->setCloseCb([w, own, foreign] {
            w->onItsThread = own->isLoopThread() && !foreign->isLoopThread();
            w->closed = true;
        });
    }
    EXPECT_NE(&onA.socket->timeouts(), &onB.socket->timeouts());
    EXPECT_EQ(&onA.socket->timeouts(), &a.loop.timeouts(TimeoutSlot::Socket));
    for (Watched* w : {&onA, &onB}) {
        w->socket->deadline = secondsNow() - 1;
        w->socket->timeouts().add(w->socket.get());
    }
    a.loop.wakeup();
    b.loop.wakeup();
    ASSERT_TRUE(testsupport::waitUntil([&] { return onA.closed && onB.closed; }));
    EXPECT_TRUE(onA.onItsThread);
    EXPECT_TRUE(onB.onItsThread);
    a.stop();
    b.stop();
}

// The limit of connections per address counts the address's connections on
// every loop, also while loops take new ones at the same moment.
TEST(Loops, ConnectionsPerAddressAreCountedAcrossLoops)
{
    qvtest::CaptureLog log;
    constexpr uint16_t kMax = 10;
    constexpr int kPerLoop = 40;
    HttpConnection::setMaxConnectionsPerIp(kMax);
    Runner a, b;
    std::vector<int> fdsA, fdsB;
    {
        Loopback peers;
        for (int i = 0; i < kPerLoop; ++i) {
            fdsA.push_back(peers.accepted());
            fdsB.push_back(peers.accepted());
        }
        ConnectionManager managerA(&a.loop), managerB(&b.loop);
        std::vector<std::unique_ptr<HttpConnection>> madeA, madeB;
        auto make = [](ConnectionManager& manager, EventLoop& loop, const std::vector<int>& fds,
                        std::vector<std::unique_ptr<HttpConnection>>& made) {
            for (int fd : fds)
                made.push_back(std::make_unique<HttpConnection>(&manager, Socket(loop, fd), nullptr));
        };
        std::thread t1([&] { make(managerA, a.loop, fdsA, madeA); });
        std::thread t2([&] { make(managerB, b.loop, fdsB, madeB); });
        t1.join();
        t2.join();
        a.stop();
        b.stop();
        size_t refused = 0;
        for (const auto& line : log.lines())
            if (line.text.find("rejecting connection due to connection limit") != std::string::npos)
                ++refused;
        EXPECT_EQ(refused, size_t(2 * kPerLoop - kMax));
        madeA.clear();
        madeB.clear();
    }
    // Every count went with its connection: the address starts afresh.
    Runner c;
    Loopback again;
    ConnectionManager managerC(&c.loop);
    const size_t before = log.lines().size();
    auto one = std::make_unique<HttpConnection>(&managerC, Socket(c.loop, again.accepted()), nullptr);
    c.stop();
    const auto lines = log.lines();
    for (size_t i = before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].text.find("rejecting connection"), std::string::npos) << lines[i].text;
    one.reset();
    HttpConnection::setMaxConnectionsPerIp(40);
}

} // namespace loops_test
