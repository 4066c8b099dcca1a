#pragma once
// The agent's web terminal commands: "webterm.start" opens a terminal for the
// panel (a WebTerminalTransferClient), "webterm.resize" changes the window of
// a running one. Both run on the loop thread, where the transfer clients
// live, and send nothing when they succeed.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

class WebTermHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);

    static void start(EventLoop& loop, QvcpRequest& request, nlohmann::json& data);
    static void resize(QvcpRequest& request, nlohmann::json& data);

    // What a start or resize takes from the panel: a user or group name as
    // useradd allows it, an address of the browser (or a local socket's
    // path, at most 108 bytes), and a window no screen exceeds (larger sides
    // are taken as these).
    static constexpr size_t kMaxNameLength = 32;
    static constexpr size_t kMaxRemoteLength = 128;
    static constexpr unsigned short kMaxCols = 2000;
    static constexpr unsigned short kMaxRows = 1000;
};
