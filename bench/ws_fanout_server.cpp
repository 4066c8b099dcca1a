// The reference side of bench/ws_push_bench.py: the library's own WebSocket
// server with nothing of the panel around it. One loop thread accepts
// upgrades at "/quintovale/app/ws" (sub-protocol "qvws1") and keeps the
// connections; GET "/fanout?name=X" writes one push frame, as the panel
// frames a service change, to every open connection from the loop thread
// and answers with their number. No session, no bus, no permission check:
// what is left is the cost of the frames themselves. Not built by CMake:
// the script compiles it against the Release library.
//
// Usage: ws_fanout_server PORT

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketPacket.h"
#include "libtessel/Socket/Socket.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    EventLoop loop;
    Socket::init(loop);
    HttpConnection::init(loop);
    WebsocketConnection::init(loop);
    // Every client connection comes from 127.0.0.1.
    HttpConnection::setMaxConnectionsPerIp(0);
    ConnectionManager manager(&loop);

    std::set<WebsocketConnection*> open;
    HttpRouter router(nullptr);
    router.get("/quintovale/app/ws", false, [&open](HttpRequest& r) {
        WebsocketConnection* c = WebsocketConnection::httpUpgradeHandler(r, "qvws1");
        open.insert(c);
        c->setOnCloseCb([&open, c] { open.erase(c); });
        c->setOnCompletePacketCb([c](WebsocketRequest& m) { c->finish(m); });
    });
    router.get("/fanout", false, [&open](HttpRequest& r) {
        nlohmann::json push = {{"cmd", "/service/status/change"},
            {"data", {{"hostId", "web1"}, {"name", r["name"]}, {"status", "active"}}}};
        WebsocketPacket packet(WebsocketPacket::TEXT);
        packet.setDataJson(push);
        for (WebsocketConnection* c : open)
            c->send(packet);
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add(std::to_string(open.size()) + "\n");
        r.answer(res);
    });

    auto serve = [&](Socket&& socket) {
        auto* conn = new HttpConnection(&manager, std::move(socket), nullptr);
        manager.registerConnection(conn);
        conn->setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
        conn->setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
    };
    ListenSocket plain("127.0.0.1", argv[1]);
    plain.listen(loop, serve, nullptr);
    // Stops within a second of a signal: the timer wakes the loop.
    EventWatcherTimer* tick = loop.watchTimer(1.0, [](int) {}, true, true);
    while (!stopRequested)
        loop.run();
    delete tick;
    plain.close();
    return 0;
}
