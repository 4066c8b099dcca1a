// HTTP over TLS with a real OpenSSL handshake, and plain HTTP sent to a TLS
// port.

#include "HttpTestSupport.h"
#include "TlsTestUtil.h"

#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using httptest::Client;
using httptest::Server;

namespace {

class HttpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new tlstest::TempDir;
        pki = new tlstest::Pki(*dir, "ca");
        leaf = new std::string(pki->issue("panel.test"));
    }
    static void TearDownTestSuite()
    {
        delete leaf;
        delete pki;
        delete dir;
    }
    void SetUp() override
    {
        serverCtx = std::make_unique<TlsContext>(TlsContext::SERVER);
        serverCtx->cert(*leaf + ".pem");
        serverCtx->key(*leaf + ".key");
    }

    std::unique_ptr<TlsContext> serverCtx;
    static inline tlstest::TempDir* dir = nullptr;
    static inline tlstest::Pki* pki = nullptr;
    static inline std::string* leaf = nullptr;
};

// A TLS client made of the library's own client socket.
class TlsClient {
public:
    TlsClient(Server& server, TlsContext& ctx)
        : _server(server)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error("connect failed");
        _socket = std::make_unique<Socket>(server.loop, fd, &ctx, Socket::TlsSocketMode::Client);
        _socket->setReadCb([this](const unsigned char* d, size_t n, bool) {
            received.append(reinterpret_cast<const char*>(d), n);
            return n;
        });
        _socket->setCloseCb([this] { closed = true; });
        _socket->wantRead(true);
    }
    void send(const std::string& text)
    {
        ChunkQueue q;
        q.add(text);
        _socket->send(q);
    }
    bool flush()
    {
        return qvtest::runUntil(_server.loop, [&] { return _socket->buffEmpty(); });
    }
    bool waitFor(const std::string& part)
    {
        return qvtest::runUntil(_server.loop, [&] { return received.find(part) != std::string::npos; }, 10.0);
    }

    std::string received;
    bool closed = false;

private:
    Server& _server;
    std::unique_ptr<Socket> _socket;
};

} // namespace

TEST_F(HttpTls, ServerUrlUsesTheSecureSchemeAndOmitsPort443)
{
    Server server;
    server.tls = serverCtx.get();
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add(std::string(r.hasTls() ? "tls " : "plain ") + r.getServerUrl("http") + " " + r.getServerUrl("ws")
                + "\n");
        r.answer(res);
    };
    TlsContext clientCtx(TlsContext::CLIENT);
    TlsClient client(server, clientCtx);
    client.send("GET / HTTP/1.1\r\nHost: panel.test:8443\r\n\r\nGET / HTTP/1.1\r\nHost: panel.test:443\r\n\r\n");
    ASSERT_TRUE(client.waitFor("tls https://panel.test wss://panel.test\n"));
    EXPECT_NE(client.received.find("tls https://panel.test:8443 wss://panel.test:8443\n"), std::string::npos);
}

TEST_F(HttpTls, PlainHttpOnTheTlsPortArrivesAsTheMarkerRequest)
{
    Server server;
    server.tls = serverCtx.get();
    std::string uri;
    bool tls = true;
    server.handler = [&](HttpRequest& r) {
        uri = r.getUri();
        tls = r.hasTls();
        HttpError e(r, Http::BAD_REQUEST, "Use HTTPS.", nullptr);
        e.addHeader("Location", "https://panel.test/");
        r.answer(e);
    };
    Client client(server);
    client.send("GET /admin HTTP/1.1\r\nHost: panel.test\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine, "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(r->headers["location"], "https://panel.test/");
    EXPECT_EQ(uri, "/error:no-SSL-request");
    EXPECT_FALSE(tls);
    EXPECT_TRUE(client.waitClosed());
}

// Many requests arrive as separate records in one read of the descriptor;
// each is answered from another thread while the connection's input is
// paused. The records read ahead sit in the TLS object, where the
// descriptor no longer reports them: every one must still be answered, in
// order. The worker holds the first of them until the client has sent all
// the others, so that they wait in the kernel together and the server's
// next read takes more of them than its buffer holds.
TEST_F(HttpTls, RecordsReadAheadAreAnsweredFromAWorkerInOrder)
{
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<HttpRequest*> queue;
    bool stop = false;
    bool gateOpen = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lk(mtx);
        for (;;) {
            cv.wait(lk, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            HttpRequest* r = queue.front();
            queue.pop_front();
            if (r->getUri() == "/w/10")
                cv.wait(lk, [&] { return gateOpen || stop; });
            lk.unlock();
            HttpRouter::execJobqueue(*r);
            lk.lock();
        }
    });
    HttpRouter router([&](HttpRequest& r) {
        std::lock_guard<std::mutex> lk(mtx);
        queue.push_back(&r);
        cv.notify_one();
    });
    auto answer = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add("answer " + r.uriVar("i") + "\n");
        r.answer(res);
    };
    router.get("/n/{i:^[0-9]+$}", false, answer);
    router.get("/w/{i:^[0-9]+$}", true, answer);

    Server server;
    server.tls = serverCtx.get();
    server.configure = [&router](HttpConnection& c) {
        c.setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
        c.setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
    };
    TlsContext clientCtx(TlsContext::CLIENT);
    TlsClient client(server, clientCtx);
    client.send("GET /n/0 HTTP/1.1\r\nHost: panel.test\r\n\r\n");
    const bool first = client.waitFor("answer 0\n");
    // 256 bytes each, so that the 4096-byte read buffer fills exactly at a
    // record's end and what follows stays unprocessed in the TLS object.
    // Each buffer's worth ends with a request for the worker, the others are
    // answered at once: when the worker's one pauses the input, the buffer
    // is empty and the rest waits only in the TLS object.
    constexpr int kFirst = 10;
    constexpr int kLast = 49;
    if (first)
        for (int i = kFirst; i <= kLast; ++i) {
            const char* route = (i - kFirst) % 16 == 0 ? "/w/" : "/n/";
            std::string head = "GET " + std::string(route) + std::to_string(i) + " HTTP/1.1\r\nHost: panel.test\r\nX-Pad: ";
            head.append(256 - head.size() - 4, 'p');
            client.send(head + "\r\n\r\n");
            // Out before the next one, as a record of its own.
            client.flush();
        }
    {
        std::lock_guard<std::mutex> lk(mtx);
        gateOpen = true;
    }
    cv.notify_one();
    const bool all = first && client.waitFor("answer " + std::to_string(kLast) + "\n");
    {
        std::lock_guard<std::mutex> lk(mtx);
        stop = true;
    }
    cv.notify_one();
    worker.join();
    ASSERT_TRUE(all) << client.received;
    size_t at = 0;
    std::vector<int> expected{0};
    for (int i = kFirst; i <= kLast; ++i)
        expected.push_back(i);
    for (int i : expected) {
        const size_t next = client.received.find("answer " + std::to_string(i) + "\n", at);
        ASSERT_NE(next, std::string::npos) << "answer " << i << " missing or out of order";
        at = next;
    }
}

// A file that shrinks while it is sent (rewritten in place) cannot make its
// answer whole: the connection ends short of the announced length, plain
// or TLS, instead of waiting for bytes that never come with the loop
// turning for it all the while.
TEST_F(HttpTls, AFileCutShorterWhileItIsSentEndsItsAnswerShort)
{
    constexpr off_t kAnnounced = 64 << 20;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::string path = dir->file(tls ? "cut-tls.bin" : "cut-plain.bin");
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kAnnounced), 0);
            ::close(fd);
        }
        Server server;
        server.tls = tls ? serverCtx.get() : nullptr;
        server.handler = [&](HttpRequest& r) {
            HttpResponse res(r);
            res.add(::open(path.c_str(), O_RDONLY | O_CLOEXEC), static_cast<size_t>(kAnnounced));
            r.answer(res);
        };
        const std::string request = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string length = "Content-Length: " + std::to_string(kAnnounced) + "\r\n";
        std::string received;
        bool ended = false;
        TlsContext clientCtx(TlsContext::CLIENT);
        std::unique_ptr<TlsClient> secure;
        std::unique_ptr<Client> plain;
        std::function<bool(const std::function<bool()>&)> waitFor;
        if (tls) {
            secure = std::make_unique<TlsClient>(server, clientCtx);
            secure->send(request);
            waitFor = [&](const std::function<bool()>& pred) {
                return qvtest::runUntil(server.loop, [&] {
                    received = secure->received;
                    ended = secure->closed;
                    return pred();
                });
            };
        } else {
            plain = std::make_unique<Client>(server);
            ASSERT_TRUE(plain->send(request));
            waitFor = [&](const std::function<bool()>& pred) {
                return plain->waitFor([&] {
                    received = plain->received;
                    ended = plain->eof;
                    return pred();
                });
            };
        }
        ASSERT_TRUE(waitFor([&] { return received.find("\r\n\r\n") != std::string::npos; }));
        ASSERT_NE(received.find(length), std::string::npos) << received.substr(0, received.find("\r\n\r\n"));
        ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
        ASSERT_TRUE(waitFor([&] { return ended; })) << "still open after " << received.size() << " bytes";
        const size_t body = received.size() - (received.find("\r\n\r\n") + 4);
        EXPECT_LT(body, static_cast<size_t>(kAnnounced));
    }
}
