#pragma once
// A browser's WebSocket connection as the message bus reaches it. The bus
// delivers on job-queue workers, and a delivery may still be running, or
// queued, when the connection closes; so callbacks never hold the connection
// itself but this target, which the connection's close marks closed. A
// callback does its work inside `with`, under the target's lock: either the
// connection and its upgrade request are alive for the whole call, or the
// call does nothing.
//
// One target per connection, kept in the upgrade request's storage.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class HttpRequest;
class WebsocketConnection;

class WebsocketPush {
public:
    // The connection's target, made on first use (loop thread, before the
    // connection can close).
    static std::shared_ptr<WebsocketPush> of(WebsocketConnection& connection);

    explicit WebsocketPush(WebsocketConnection& connection);

    // false once the connection closed; fn's exceptions pass on.
    bool with(const std::function<void(WebsocketConnection&, HttpRequest&)>& fn);
    // One text frame with the compact JSON; false when closed.
    bool send(const nlohmann::json& message);
    // The close handler: no call reaches the connection after this.
    void close();
    // Any thread, never inside `with`: the connection's session ended, or
    // took back a right, while it was open. The close frame goes at once
    // (no push follows it), and the loop refuses every later message of
    // the connection (revoked), which ends it.
    void revoke();
    bool revoked() const { return _revoked.load(); }

    // The frame of a push: {"cmd": path, "data": data}.
    static nlohmann::json frame(const char* cmd, const nlohmann::json& data);
    // Writes the message as one text frame on the connection (the caller
    // holds the connection alive).
    static void write(WebsocketConnection& connection, const nlohmann::json& message);

private:
    std::mutex _mutex;
    WebsocketConnection* _connection;
    std::atomic<bool> _revoked{false};
};
