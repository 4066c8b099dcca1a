#pragma once
// The pushes a browser gets over its WebSocket without asking: service and
// agent connection changes of the servers its user may see, the pushes
// addressed to its web session (screenshots, permission reloads) and, for
// an onboarding session, the confirmation of its code on the command line.
// Each connection subscribes to the message bus at its upgrade; the
// subscriptions end with the connection or its session. The changes of
// servers follow the session's rights and life as its next request would
// find them, not what it held at the upgrade.

#include "server/MessageBus/MessageBus.h"

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class WebSession;
class WebsocketConnection;
class WebsocketRouter;

namespace App {

class WebsocketHandler {
public:
    WebsocketHandler() = delete;

    // Once, after the bus was initialised and before requests are served.
    static void addRoutes(WebsocketRouter& router);
    // Loop thread, right after the upgrade of a connection.
    static void onConnect(WebsocketConnection& connection, HttpRequest& request);
    // Relays a fetched screenshot to every web session that may see its
    // contract (on the sessions' own topic, so every tab of each gets it).
    static void screenshotFetched(const nlohmann::json& message, QvMessageBus::status& status);
    // Relays a failed fetch with its reason to the same sessions, so that a
    // page waiting for the picture stops waiting and says why.
    static void screenshotFailed(const nlohmann::json& message, QvMessageBus::status& status);
};

} // namespace App
