#pragma once
// Live views over a browser's WebSocket: a managed server's operating-system
// figures and the process list of a hosting contract's system user. The
// browser subscribes, the panel asks the agent to stream, and every packet
// the agent streams goes to the subscribed connections of that server (and,
// for process lists, that contract) until the browser unsubscribes or its
// connection closes. The handlers run on the loop thread; the bus delivers
// on workers (see WebsocketPush).

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;
class WebsocketRequest;
class WebsocketRouter;

namespace QvWebsocket {

void addRoutes(WebsocketRouter& websocketRouter, QvcpRouter& qvcpRouter);

class Live {
public:
    static void addRoutes(WebsocketRouter& websocketRouter, QvcpRouter& qvcpRouter);

    static void statsEnable(WebsocketRequest& request);
    static void statsDisable(WebsocketRequest& request);
    static void procsEnable(WebsocketRequest& request);
    static void procsDisable(WebsocketRequest& request);
    static void statsQvcp2Ws(QvcpRequest& request, nlohmann::json& data);
    static void procsQvcp2Ws(QvcpRequest& request, nlohmann::json& data);

    // The nine processor counters as shares of their sum in percent, two
    // decimals; all 0 when the sum is 0.
    static void toShares(nlohmann::json& stats);
};

} // namespace QvWebsocket
