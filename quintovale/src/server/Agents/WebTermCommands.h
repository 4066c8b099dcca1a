#pragma once
// The web terminal commands of the browser's WebSocket ("/term/..."): start a
// shell on a managed server (as root) or in a hosting account's web space
// (as its system user), type into it, resize and close it. The agent answers
// a start by opening a transfer connection, which becomes the terminal's
// TerminalRelay (see TerminalStorage.h).
//
// Threads: start runs on a job-queue worker (it reads the database); input,
// close, resize, startStatus and websocketDisconnected run on the loop
// thread (the last may also run on a worker, see TerminalStorage).

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class QvcpRequest;
class WebsocketRequest;
class WebsocketRouter;

class WebTermCommands {
public:
    // The terminal name of the command paths: "server-" and a host id, or
    // "webspace-" and an account name. The alternatives are grouped, so that
    // both anchors hold for both.
    static const char* const namePattern;

    static void addRoutes(WebsocketRouter& router);

    static void start(WebsocketRequest& request);
    static void input(WebsocketRequest& request);
    static void close(WebsocketRequest& request);
    static void resize(WebsocketRequest& request);
    // The agent's answer to "webterm.start": only a failure is forwarded.
    static void startStatus(QvcpRequest& request, nlohmann::json& data);
    // A browser's WebSocket connection closed: every terminal it owns is
    // shut down.
    static void websocketDisconnected(HttpRequest& request);

private:
    static void inputChecked(WebsocketRequest& request);
    static void resizeChecked(WebsocketRequest& request);
};
