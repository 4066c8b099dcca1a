// A connection's life under peers that do not play along: resets, clients
// that send and never read, the end of the stream right behind pipelined
// requests, and requests that their handlers pass to other threads.

#include "HttpTestSupport.h"

#include "libtessel/Socket/Http/HttpError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace httpconnectionlife_test {

using httptest::Client;
using httptest::Server;

namespace {

void answerText(HttpRequest& r, const std::string& text)
{
    HttpResponse res(r);
    res.add(text);
    r.answer(res);
}

// One worker thread that runs queued functions in order, like the programs'
// job queue.
class Worker {
public:
    Worker()
        : _thread([this] { run(); })
    {
    }
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    void push(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _jobs.push_back(std::move(fn));
        }
        _cv.notify_all();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lk(_mtx);
                _cv.wait(lk, [this] { return _stop || !_jobs.empty(); });
                if (_jobs.empty())
                    return;
                fn = std::move(_jobs.front());
                _jobs.pop_front();
            }
            fn();
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::thread _thread;
};

// Every request of the server's connections runs its handler on the worker.
void onWorker(Server& server, Worker& worker, HttpConnection::Handler handler)
{
    server.configure = [&worker, handler](HttpConnection& c) {
        c.setRequestCompleteCb([&worker, handler](HttpRequest& r) {
            HttpRequest* req = &r;
            worker.push([req, handler] { HttpConnection::runHandler(*req, handler, {}, {}); });
            return Http::QUEUED;
        });
    };
}

int connectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Closes with a reset instead of the orderly end of the stream.
void resetClose(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

std::string pipelined(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    return out;
}

// Tells when its request is deleted: the request deletes its storage.
struct DeleteProbe : RSStorage {
    explicit DeleteProbe(std::atomic<bool>* flag)
        : _flag(flag)
    {
    }
    ~DeleteProbe() override { *_flag = true; }
    std::atomic<bool>* _flag;
};

} // namespace

TEST(HttpConnectionLife, RefusedConnectionsOfPeersThatResetAreReaped)
{
    Server server;
    HttpConnection::setMaxConnectionsPerIp(1);
    server.handler = [](HttpRequest& r) { answerText(r, "served"); };
    // Takes the one place of the address.
    Client holder(server);
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.accepted.size() == 1; }));

    // Peers that are gone before the server gets to them: each is refused
    // by the limit while its reset is already there.
    size_t resets = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i) {
            resetClose(connectTo(server.port));
            ++resets;
        }
        ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.accepted.size() == resets + 1; }))
            << server.accepted.size() << " of " << resets + 1;
    }
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 1; }));
    holder.close();
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));

    // The address counts no connection any more: a normal client is served.
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "served");
}

TEST(HttpConnectionLife, PeerAddressOutlivesAReset)
{
    qvtest::TempDir dir;
    LogFd accessLog(dir.file("access.log"));
    Server server;
    server.accessLog = &accessLog;
    std::string seen = "(not run)";
    server.handler = [&](HttpRequest& r) {
        seen = r.getPeerAddr();
        answerText(r, "x");
    };
    int fd = connectTo(server.port);
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.accepted.size() == 1; }));
    const std::string request = "GET /gone HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    resetClose(fd);
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return seen != "(not run)"; }));
    EXPECT_EQ(seen, "127.0.0.1");
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
    std::ifstream f(dir.file("access.log"));
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line.rfind("127.0.0.1 ", 0), 0u) << line;
}

TEST(HttpConnectionLife, PipelinedAnswersWaitForAClientThatDoesNotRead)
{
    qvtest::TempDir dir;
    const std::string path = dir.file("big");
    {
        std::ofstream f(path);
        f << std::string(262144, 'b');
    }
    Server server;
    std::atomic<int> handled{0};
    server.handler = [&](HttpRequest& r) {
        ++handled;
        HttpResponse res(r);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        res.add(fd, 262144);
        r.answer(res);
    };
    const size_t before = openDescriptors();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 8192;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Fewer than a connection's keep-alive requests.
    const std::string requests = pipelined(90);
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));

    // The client never reads: the server stops at what the socket buffers
    // take, instead of queueing an open file for every request.
    qvtest::runFor(server.loop, 1.5);
    EXPECT_LT(handled.load(), 45);
    EXPECT_LT(openDescriptors(), before + 20);

    // Reading resumes the rest.
    std::string got;
    char buf[65536];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(qvtest::runUntil(
        server.loop,
        [&] {
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
                got.append(buf, static_cast<size_t>(n));
            return handled.load() == 90;
        },
        30.0))
        << handled.load() << " handled, " << got.size() << " bytes read";
    ::close(fd);
}

TEST(HttpConnectionLife, RequestsBeforeTheEndOfTheStreamAreAllAnswered)
{
    Server server;
    Worker worker;
    onWorker(server, worker, [](HttpRequest& r) { answerText(r, r.getUri()); });
    Client client(server);
    client.send(pipelined(3));
    ::shutdown(client.fd(), SHUT_WR);
    for (const char* uri : {"/0", "/1", "/2"}) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value()) << uri;
        EXPECT_EQ(r->body, uri);
    }
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
}

// A client that asks for the close is let go as soon as its answer is out;
// one that sent more behind that request gets the lingering close, so that
// the unread bytes cannot turn the end of the stream into a reset that
// destroys the answer.
TEST(HttpConnectionLife, ClosingClientIsLetGoAtOnceUnlessMoreInputWaits)
{
    const std::string closing = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string input;
        bool lingers;
    };
    const Case cases[] = {
        {"HTTP/1.1 close", closing, false},
        {"HTTP/1.0", "GET /last HTTP/1.0\r\n\r\n", false},
        {"a request behind it", closing + pipelined(1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.handler = [](HttpRequest& r) { answerText(r, r.getUri()); };
        Client client(server);
        client.send(c.input);
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "/last");
        EXPECT_TRUE(client.waitClosed());
        EXPECT_FALSE(client.reset);
        // The client still holds its end: only a lingering server waits for it.
        EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }, 1.0) != c.lingers);
        client.close();
        EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
    }
}

TEST(HttpConnectionLife, WorkerAnswersLeaveWhilePipelinedRequestsWait)
{
    Server server;
    Worker worker;
    std::atomic<int> handled{0};
    onWorker(server, worker, [&](HttpRequest& r) {
        ++handled;
        answerText(r, r.getUri());
    });
    Client client(server);
    client.send(pipelined(90));
    int handledAtFirstByte = -1;
    ASSERT_TRUE(client.waitFor([&] {
        if (!client.received.empty() && handledAtFirstByte < 0)
            handledAtFirstByte = handled.load();
        return handledAtFirstByte >= 0;
    }));
    // The first answer goes out while the rest of the buffer is still being
    // worked off, not after it.
    EXPECT_LT(handledAtFirstByte, 20);
    for (int i = 0; i < 90; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->body, "/" + std::to_string(i));
    }
}

TEST(HttpConnectionLife, RequestFinishedByItsWorkerHandlerLivesUntilTheRunnerIsDone)
{
    Server server;
    Worker worker;
    std::atomic<bool> deletedWhileHeld{false};
    std::atomic<bool> deleted{false};
    onWorker(server, worker, [&](HttpRequest& r) {
        // The request before this one is gone by now.
        deleted = false;
        {
            std::lock_guard<std::mutex> lk(r.storageMtx);
            r.storage["probe"] = std::make_shared<DeleteProbe>(&deleted);
        }
        answerText(r, "done");
        r.getConnection<HttpConnection>().finish(r);
        // The handler has not returned: runHandler still holds the request
        // and must find it alive.
        for (int i = 0; i < 50 && !deleted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        deletedWhileHeld = deletedWhileHeld || deleted.load();
    });
    Client client(server);
    client.send(pipelined(2));
    for (int i = 0; i < 2; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "done");
    }
    EXPECT_FALSE(deletedWhileHeld);
}

TEST(HttpConnectionLife, HandedOverRequestIsFinishedByItsNewOwnerOnly)
{
    Server server;
    Worker worker;
    std::vector<std::thread> others;
    std::atomic<int> finished{0};
    onWorker(server, worker, [&](HttpRequest& r) {
        r.handOver();
        HttpRequest* req = &r;
        auto answered = std::make_shared<std::promise<void>>();
        auto wait = answered->get_future();
        others.emplace_back([req, answered, &finished] {
            answerText(*req, "later");
            answered->set_value();
            req->getConnection<HttpConnection>().finish(*req);
            ++finished;
        });
        // Answered (and perhaps finished and deleted) before the handler
        // returns: runHandler must not look at it again.
        wait.wait();
    });
    Client client(server);
    client.send(pipelined(3));
    for (int i = 0; i < 3; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "later");
    }
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return finished.load() == 3; }));
    for (auto& t : others)
        t.join();
}

// A queue's thread that runs the handed-over request through runHandler
// (the login queue, a deferred continuation) may answer and be done with it
// while the handler that handed it over has not returned yet: the request
// lives until that one lets go too, and is finished once.
TEST(HttpConnectionLife, HandedOverRequestRunByItsNewOwnerLivesUntilTheFirstRunnerLetsGo)
{
    // Before the worker, which may still run the last handler when the
    // test's body ends: one flag per request (a request is deleted after
    // its handler has returned), and what the handlers saw.
    std::list<std::atomic<bool>> flags;
    std::atomic<bool> deletedWhileHeld{false};
    std::atomic<int> secondRuns{0}, handlersDone{0};
    Server server;
    Worker worker;
    std::vector<std::thread> others;
    onWorker(server, worker, [&](HttpRequest& r) {
        std::atomic<bool>* deleted = &flags.emplace_back(false);
        {
            std::lock_guard<std::mutex> lk(r.storageMtx);
            r.storage["probe"] = std::make_shared<DeleteProbe>(deleted);
        }
        r.handOver();
        HttpRequest* req = &r;
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        others.emplace_back([req, ran, &secondRuns] {
            HttpConnection::runHandler(*req, [](HttpRequest& again) { answerText(again, "queued"); }, {}, {});
            ++secondRuns;
            ran->set_value();
        });
        // The new owner has answered and let go; this runner still holds
        // the request until the handler returns.
        done.wait();
        for (int i = 0; i < 50 && !deleted->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (deleted->load())
            deletedWhileHeld = true;
        ++handlersDone;
    });
    Client client(server);
    client.send(pipelined(3));
    for (int i = 0; i < 3; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->body, "queued");
    }
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return handlersDone.load() == 3; }));
    EXPECT_FALSE(deletedWhileHeld);
    EXPECT_EQ(secondRuns.load(), 3);
    for (auto& t : others)
        t.join();
}

} // namespace httpconnectionlife_test
