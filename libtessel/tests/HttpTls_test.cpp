// HTTP over TLS with a real OpenSSL handshake, and plain HTTP sent to a TLS
// port.

#include "HttpTestSupport.h"
#include "TlsTestUtil.h"

#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
