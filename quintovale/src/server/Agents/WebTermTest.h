#pragma once
// The web terminals that browsers open over their WebSocket connection.
// Terminals are not part of this build, so no WebSocket connection ever owns
// one and a closing connection has nothing to shut down.

class HttpRequest;

class WebTermTest {
public:
    // A browser's WebSocket connection closed: shuts down the terminal it
    // owns, if any.
    static void websocketDisconnected(HttpRequest&) {}
};
