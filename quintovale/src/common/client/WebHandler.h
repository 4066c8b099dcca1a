#pragma once
// The agent's commands for the web server's configuration.

class EventLoop;
class QvcpRouter;

class WebHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
