// The agent's side of the backup daemon's service connection, for the tests:
// a control-protocol server on a UNIX socket that accepts the service login,
// sends the backup commands it reads from standard input and reports every
// packet it receives on standard output.
//
//     agent_peer <socket path>
//
// Standard input, one JSON object per line:
//     {"cmd": "backup.backup", "taskId": 7, "data": {...}}   sent to the daemon
// Standard output, one JSON object per line:
//     {"event": "listening"}
//     {"event": "auth", "uid": ..., "gid": ..., "pid": ..., "data": {...}}   answered "auth_ok"
//     {"event": "packet", "cmd": ..., "taskId": ..., "data": ...}
//     {"event": "closed"}                                   the daemon went away
// The program ends at the end of its standard input.

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

using nlohmann::json;

namespace {

void emit(const json& event)
{
    std::cout << event.dump() << std::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: agent_peer <socket path>" << std::endl;
        return 64;
    }
    EventLoop loop;
    Socket::init(loop);
    QvcpConnection::init(loop);
    ConnectionManager manager(&loop);
    QvcpConnection* current = nullptr;

    QvcpRouter router(nullptr, nullptr);
    router.addCmd("auth", false, [&current](QvcpRequest& r, json& data) {
        emit({{"event", "auth"}, {"uid", r.getPeerUid()}, {"gid", r.getPeerGid()}, {"pid", r.getPeerPid()},
            {"data", data}});
        r.answer(QvcpPacket("auth_ok", json::object()));
    });
    auto record = [](QvcpRequest& r, json& data) {
        emit({{"event", "packet"}, {"cmd", r.getCmd()}, {"taskId", r.getTaskId()}, {"data", data}});
    };
    for (const char* cmd : {"backup.status", "backup.init.status", "backup.backup.status", "backup.restore.status",
             "backup.delete.status", "backup.check.status", "backup.list.status", "backup.purge.status",
             "backup.cancel.status", "backup.remove.status", "backup.unknown.status"})
        router.addCmd(cmd, false, record);

    ListenSocket listener(argv[1], 0666, "", "");
    listener.listen(
        loop,
        [&](Socket&& socket) {
            auto* c = new QvcpConnection(&manager, std::move(socket));
            manager.registerConnection(c);
            current = c;
            c->setRequestCompleteCb([&router](QvcpRequest& r) { router.route(r); });
            c->setDisconnectCb([&current](QvcpConnection& gone) {
                if (current == &gone)
                    current = nullptr;
                emit({{"event", "closed"}});
            });
        },
        nullptr);
    emit({{"event", "listening"}});

    bool done = false;
    std::string input;
    EventWatcherIO* in = loop.watchIO(0, 1, [&](int) {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof(buf));
        if (n <= 0) {
            done = true;
            loop.Break();
            return;
        }
        input.append(buf, static_cast<size_t>(n));
        size_t lf;
        while ((lf = input.find('\n')) != std::string::npos) {
            json line = json::parse(input.substr(0, lf));
            input.erase(0, lf + 1);
            if (!current) {
                emit({{"event", "error"}, {"detail", "no daemon connected"}});
                continue;
            }
            QvcpPacket packet(line.at("cmd").get<std::string>(), line.value("data", json::object()));
            packet.setTaskId(line.value("taskId", 0u));
            current->send(packet);
        }
    });
    while (!done)
        loop.run();
    delete in;
    listener.close();
    listener.remove();
    return 0;
}
