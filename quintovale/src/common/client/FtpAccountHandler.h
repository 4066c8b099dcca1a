#pragma once
// The agent's commands for FTP accounts and web accounts.

class EventLoop;
class QvcpRouter;

class FtpAccountHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
