#pragma once
// Ties a browser's web session to its WebSocket connections: the functions
// run when a connection is upgraded, and the clean-up of the request
// storage a connection owned when it closes.

#include <functional>
#include <vector>

class HttpRequest;
class WebsocketConnection;

class WebsocketHelper {
public:
    using UpgradeCb = std::function<void(WebsocketConnection&, HttpRequest&)>;

    WebsocketHelper() = delete;

    // Filled while the routes are installed, before requests are served;
    // read without a lock afterwards.
    static void addUpgradeCb(UpgradeCb cb);
    // Every non-empty function, in the order of registration.
    static void onUpgrade(WebsocketConnection& connection, HttpRequest& request);
    // The close handler of a browser connection: the storage entries of
    // this connection go. Never throws: a closing connection has nobody to
    // answer, so failures are logged.
    static void onClose(WebsocketConnection& connection);
    // The same on the upgrade request (what onClose does with the
    // connection's request).
    static void cleanup(HttpRequest& request);

    // Forgets every function (tests).
    static void clearUpgradeCbs();

private:
    static std::vector<UpgradeCb> _upgradeCbs;
};
