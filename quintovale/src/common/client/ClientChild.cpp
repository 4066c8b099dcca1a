#include "common/client/ClientChild.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <csignal>
#include <memory>

ClientChild::ClientChild() : ManagedChild("client") {}

std::string ClientChild::serverAddress(const std::string& setting, int supervisorPid)
{
    std::string out = setting;
    const std::string marker = "#pid#";
    for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos))
        out.replace(pos, marker.size(), std::to_string(supervisorPid));
    return out;
}

void ClientChild::run()
{
    EventLoop loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    watchFdUpdate(loop);

    int shutdownState = 0;
    loop.watchSignal(SIGINT, [&loop, &shutdownState](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
        if (shutdownState == 0)
            shutdownState = 1;
        loop.Break();
    });
    loop.watchSignal(SIGTERM, [&loop, &shutdownState](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
        shutdownState = 2;
        loop.Break();
    });
    Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});

    auto client = std::make_unique<ProtocolClient>(
        "QVCP", loop,
        [](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* conn = new QvcpConnection(manager, std::move(socket));
            manager->registerConnection(conn);
            return conn;
        },
        [](SocketClient&) {});
    client->connect(serverAddress((*cfg)["server"], Daemon::parentPid()));
    _startupDone = true;

    while (shutdownState == 0)
        loop.run();
    client.reset();
}
