#pragma once
// The pushes a browser gets over its WebSocket without asking: service and
// agent connection changes of the servers its user may see, the pushes
// addressed to its web session (screenshots, permission reloads, the
// agents' answers about the contracts its user may see or act for) and, for
// an onboarding session, the confirmation of its code on the command line.
// Each connection subscribes to the message bus at its upgrade; the
// subscriptions end with the connection or its session. The changes of
// servers follow the session's rights and life as its next request would
// find them, not what it held at the upgrade.
//
// A connection lasts no longer than its session and its rights: the end
// of the session in this process (a logout, a lock or removal of its user,
// another login taking over, the purge of expired ones) revokes each of its
// connections at once, and a push that the user's rights were reloaded
// revokes a connection whose session lost a right it held. A revoked
// connection's terminals and live streams end with it; the browser opens a
// new one with what its session holds now.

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
    // On the worker, before a command of the connection runs there (a
    // terminal's start, a live stream's): whether its session still holds
    // (WebSession::stillHolds). When not, the connection is revoked
    // (WebsocketPush::revoke) and the command must not run. The commands
    // the loop thread runs (a terminal's keystrokes) are refused there once
    // the connection is revoked, which a session's end does at once in this
    // process, and these checks do for what they find.
    static bool commandMayRun(WebsocketConnection& connection);
    // Tells every web session that may see the contract ("contract", its
    // id), or whose user may act for the contract's users as one of their
    // providers, that an agent's answer about its objects was booked:
    // "/app/work/done" with the contract's name, on the session's own
    // topic; no other session learns of it. The page reads its lists
    // again, so that "pending" becomes the object's state.
    static void workBooked(const nlohmann::json& message, QvMessageBus::status& status);
    // Relays a fetched screenshot to every web session that may see its
    // contract (on the sessions' own topic, so every tab of each gets it).
    static void screenshotFetched(const nlohmann::json& message, QvMessageBus::status& status);
    // Relays a failed fetch with its reason to the same sessions, so that a
    // page waiting for the picture stops waiting and says why.
    static void screenshotFailed(const nlohmann::json& message, QvMessageBus::status& status);
};

} // namespace App
