#pragma once
// The agent's commands for DKIM keys of mail domains.

class EventLoop;
class QvcpRouter;

class DkimHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
