#pragma once
// The agent's commands for the POP3/IMAP server's configuration.

class EventLoop;
class QvcpRouter;

class ImapServerHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
