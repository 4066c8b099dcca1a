#pragma once
// The agent's commands for the SMTP server's configuration.

class EventLoop;
class QvcpRouter;

class SmtpServerHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
