#pragma once
// The agent's commands for cron jobs of the web spaces.

class EventLoop;
class QvcpRouter;

class CronHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
