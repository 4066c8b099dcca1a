#pragma once
// A WebSocket endpoint on a real loopback server ("/app/ws", sub-protocol
// "qvws1", routed by an HttpRouter and a WebsocketRouter) and a raw client
// that writes frames byte by byte as the tests want them, hostile ones
// included, and reads the server's frames back.

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"

#include "../HttpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wstest {

class WsServer {
public:
    explicit WsServer(std::function<void(WebsocketRequest&)> invoker = {})
        : http({})
        , ws(std::move(invoker))
    {
        WebsocketConnection::init(server.loop);
        http.get("/app/ws", false, [this](HttpRequest& r) {
            WebsocketConnection* c = WebsocketConnection::httpUpgradeHandler(r, "qvws1");
            c->setOnCompletePacketCb([this](WebsocketRequest& m) { ws.route(m); });
            c->setOnCloseCb([this] { ++closed; });
            connections.push_back(c);
        });
        server.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return http.preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return http.completeRoute(r); });
        };
    }
    ~WsServer() { WebsocketConnection::setMaxMessageSize(16 * 1024 * 1024); }

    httptest::Server server;
    HttpRouter http;
    WebsocketRouter ws;
    std::vector<WebsocketConnection*> connections;
    int closed = 0; // onCloseCb runs
};

inline const std::string rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

inline std::string upgradeRequest(const std::string& extra = "Sec-WebSocket-Protocol: qvws1\r\n")
{
    return "GET /app/ws HTTP/1.1\r\nHost: panel.example\r\nConnection: keep-alive, Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
        + rfcKey + "\r\n" + extra + "\r\n";
}

// A client frame: masked with a fixed key unless mask is false; announced
// overrides the length field (for frames that lie about their size).
inline std::string frame(uint8_t first, const std::string& payload, bool mask = true,
    std::optional<uint64_t> announced = std::nullopt)
{
    const uint64_t n = announced.value_or(payload.size());
    std::string f(1, static_cast<char>(first));
    const uint8_t maskBit = mask ? 0x80 : 0x00;
    if (n < 126) {
        f += static_cast<char>(maskBit | n);
    } else if (n < 65536) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((n >> shift) & 0xff);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (mask)
        f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

inline std::string text(const std::string& payload, bool fin = true)
{
    return frame(fin ? 0x81 : 0x01, payload);
}

struct Frame {
    uint8_t first = 0;
    std::string payload;
    uint8_t opcode() const { return first & 0x0f; }
    bool fin() const { return first & 0x80; }
    // The status code of a close frame, 0 for none.
    unsigned closeCode() const
    {
        return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                   : 0;
    }
};

class WsClient {
public:
    explicit WsClient(WsServer& s)
        : client(s.server)
    {
    }

    // The handshake; the answer's head, or nothing.
    std::optional<httptest::Response> open(const std::string& request = upgradeRequest())
    {
        if (!client.send(request))
            return std::nullopt;
        return client.next();
    }

    bool send(const std::string& bytes) { return client.send(bytes); }

    // The next server frame. Server frames are never masked.
    std::optional<Frame> next(double seconds = testsupport::kWaitSeconds)
    {
        std::optional<Frame> f;
        // The predicate runs once more after it held: take at most once.
        client.waitFor(
            [&] {
                if (!f)
                    f = take();
                return f.has_value() || client.eof;
            },
            seconds);
        if (!f)
            f = take();
        return f;
    }

    bool waitClosed(double seconds = testsupport::kWaitSeconds) { return client.waitClosed(seconds); }

    httptest::Client client;

private:
    std::optional<Frame> take()
    {
        std::string& b = client.received;
        if (b.size() < 2)
            return std::nullopt;
        const auto b1 = static_cast<unsigned char>(b[1]);
        EXPECT_EQ(b1 & 0x80, 0) << "server frames must not be masked";
        uint64_t n = b1 & 0x7f;
        size_t pos = 2;
        if (n == 126) {
            if (b.size() < 4)
                return std::nullopt;
            n = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
            pos = 4;
        } else if (n == 127) {
            if (b.size() < 10)
                return std::nullopt;
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | static_cast<unsigned char>(b[2 + i]);
            pos = 10;
        }
        if (b.size() < pos + n)
            return std::nullopt;
        Frame f;
        f.first = static_cast<uint8_t>(b[0]);
        f.payload = b.substr(pos, n);
        b.erase(0, pos + n);
        return f;
    }
};

} // namespace wstest
