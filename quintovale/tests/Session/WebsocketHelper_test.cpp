// The WebSocket hooks of browser sessions over real upgraded connections on
// loopback: the upgrade functions, and the clean-up of a connection's
// request storage when it closes.

#include "WebSessionFixture.h"

#include "server/Session/WebsocketHelper.h"

#include "websocket/WsTestSupport.h"

#include <gtest/gtest.h>

using namespace websessiontest;

namespace {

struct Entry : RSStorage {
};

} // namespace

class WebsocketHooks : public WebDb {
protected:
    void SetUp() override
    {
        WebDb::SetUp();
        WebsocketHelper::clearUpgradeCbs();
        WebsocketConnection::init(server->loop);
        // One server for the logins and the upgrades: the upgrade path is
        // answered by the WebSocket layer, everything else as JSON.
        auto plain = server->handler;
        server->handler = [this, plain](HttpRequest& r) {
            if (r.getUri().rfind("/app/panel", 0) != 0)
                return plain(r);
            if (storeSession) {
                // What the upgrade route does: the session is the request's
                // before the upgrade.
                auto* s = dynamic_cast<WebSession*>(AuthSession::check(r));
                s->addStorage<Entry>(*r.getId(), "subscription");
                s->addStorage<Entry>(other, "subscription");
                s->addStorage<Entry>(UUID(), "whole session");
            }
            WebsocketConnection* c = WebsocketConnection::httpUpgradeHandler(r, "qvws1");
            c->setOnCloseCb([this, c] {
                WebsocketHelper::onClose(*c);
                closed = true;
            });
            WebsocketHelper::onUpgrade(*c, r);
            connectionId = *r.getId();
        };
    }
    void TearDown() override
    {
        WebsocketHelper::clearUpgradeCbs();
        WebDb::TearDown();
    }

    // Opens a connection with the browser's session id, then closes it.
    void openAndClose(const std::string& id, const Browser& b)
    {
        httptest::Client client(*server);
        std::string req = "GET /app/panel?id=" + id +
                          " HTTP/1.1\r\nHost: panel.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                          wstest::rfcKey + "\r\nSec-WebSocket-Protocol: qvws1\r\nUser-Agent: " + b.agent +
                          "\r\nCookie: id=" + b.cookie + "\r\n\r\n";
        ASSERT_TRUE(client.send(req));
        auto r = client.next(true);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 101) << r->raw;
        client.close();
        ASSERT_TRUE(qvtest::runUntil(server->loop, [&] { return closed; }, 30.0));
    }

    bool storeSession = true;
    bool closed = false;
    UUIDv4 other;
    UUID connectionId;
};

TEST_P(WebsocketHooks, UpgradeFunctionsRunInOrderAndEmptyOnesAreSkipped)
{
    Browser b;
    Answer a = login({"c200", "secret"}, b);
    ASSERT_EQ(a.status, 200);
    std::vector<int> order;
    WebsocketHelper::addUpgradeCb([&](WebsocketConnection&, HttpRequest& r) {
        EXPECT_NE(dynamic_cast<WebSession*>(r.getSession()), nullptr);
        order.push_back(1);
    });
    WebsocketHelper::addUpgradeCb({});
    WebsocketHelper::addUpgradeCb([&](WebsocketConnection&, HttpRequest&) { order.push_back(2); });
    openAndClose(a.body["id"], b);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_P(WebsocketHooks, CloseRemovesOnlyTheConnectionsEntries)
{
    Browser b;
    Answer a = login({"c200", "secret"}, b);
    ASSERT_EQ(a.status, 200);
    const std::string id = a.body["id"];
    openAndClose(id, b);
    handler = [&](HttpRequest& r) {
        WebSession s(r);
        EXPECT_FALSE(s.hasStorage(connectionId, "subscription"));
        EXPECT_TRUE(s.hasStorage(other, "subscription"));
        EXPECT_TRUE(s.hasStorage(UUID(), "whole session"));
        return json::object();
    };
    EXPECT_EQ(request("/x?id=" + id, b.headers()).status, 200);
    AuthSession::clearStorage();
}

TEST_P(WebsocketHooks, CloseOfAnExpiredSessionIsLoggedNotThrown)
{
    Browser b;
    b.cookie = "0000abcd";
    storeSession = false;
    testsupport::CaptureChannel capture(Log::ERR);
    openAndClose("AAAAAAAAAAAAAAAAAAAAAAAA", b);
    bool found = false;
    for (const auto& [level, line] : capture.got)
        if (level == Log::ERR && line == "Error while websocket session cleanup: Invalid session id")
            found = true;
    EXPECT_TRUE(found);
}

QV_SESSION_BACKENDS(WebsocketHooks);
