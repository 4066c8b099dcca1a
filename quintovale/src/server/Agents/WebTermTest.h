#pragma once
// The web terminals that browsers open over their WebSocket connection.
// Terminals are not part of this build, so no WebSocket connection ever owns
// one and a closing connection has nothing to shut down.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class QvcpRequest;

class WebTermTest {
public:
    // A browser's WebSocket connection closed: shuts down the terminal it
    // owns, if any.
    static void websocketDisconnected(HttpRequest&) {}
    // The agent's answer to a terminal start; no browser waits for one.
    static void startStatus(QvcpRequest&, nlohmann::json&) { Objects::notInBuild("WebTermTest::startStatus"); }
};
