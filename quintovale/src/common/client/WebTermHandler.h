#pragma once
// The agent's web terminal commands: "webterm.start" opens a terminal for the
// panel (a WebTerminalTransferClient), "webterm.resize" changes the window of
// a running one. Both run on the loop thread, where the transfer clients
// live, and send nothing when they succeed.

#include <nlohmann/json_fwd.hpp>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

class WebTermHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);

    static void start(EventLoop& loop, QvcpRequest& request, nlohmann::json& data);
    static void resize(QvcpRequest& request, nlohmann::json& data);
};
