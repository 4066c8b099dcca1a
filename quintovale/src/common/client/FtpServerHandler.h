#pragma once
// The agent's commands for the FTP server's configuration.

class EventLoop;
class QvcpRouter;

class FtpServerHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
