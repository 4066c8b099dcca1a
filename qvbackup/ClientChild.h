#pragma once
// The worker process of the backup daemon: it connects to the agent's local
// service socket as the service "backup", hands the backup commands to the
// job table and runs every job on its one event loop until INT (after the
// open jobs) or TERM (at once) ends it.

#include "libtessel/Socket/ManagedChild.h"

#include <memory>
#include <string>

class EventLoop;
class ProtocolClient;

class ClientChild : public ManagedChild {
public:
    explicit ClientChild(std::string qvcpSocket);
    ~ClientChild() override;

    void run() override;

    static std::unique_ptr<EventLoop> loop;
    static std::unique_ptr<ProtocolClient> client;

    // The commands of the agent that no job of this daemon serves: each is
    // answered with a failure at once, so that the task waiting for it ends.
    static const char* const unsupportedCommands[];

private:
    std::string _qvcpSocket;
};
