#pragma once
// The agent's commands for the DNS server's configuration.

class EventLoop;
class QvcpRouter;

class DnsServerHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
