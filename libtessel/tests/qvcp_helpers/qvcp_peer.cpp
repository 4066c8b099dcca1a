// The agent's side of the two-process tests: connects through the
// reconnecting protocol client, logs in, sends a few commands with tasks
// waiting for their answers, prints one line per answer and exits 0 once all
// have come back.
//
// qvcp_peer <target> <key> [<CA certificate, DER>]
//   exit 1 usage, 3 no connection, 4 login refused, 5 time-out

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

using nlohmann::json;

namespace {

int exitCode = -1;
int openCount = 0;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Each command waits in a task of its own until its answer names it.
QvcpPacket command(const std::string& cmd, const json& data)
{
    QvcpPacket p(cmd, data);
    p.setTaskId(QvcpTask::newTask<QvcpTask>().getId());
    ++openCount;
    return p;
}

void answered(QvcpRequest& r)
{
    QvcpTask::getTask(r.getTaskId())->complete();
    if (--openCount == 0)
        exitCode = 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 1;
    const std::string target = argv[1];
    const std::string key = argv[2];

    EventLoop loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    QvcpTask::init(loop);

    std::unique_ptr<TlsContext> tls;
    if (argc > 3) {
        std::ifstream f(argv[3], std::ios::binary);
        std::vector<unsigned char> der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        tls = std::make_unique<TlsContext>(TlsContext::CLIENT);
        tls->ca(der.data(), der.size());
    }

    QvcpRouter answers(nullptr, nullptr);
    std::unique_ptr<ProtocolClient> client;
    client = std::make_unique<ProtocolClient>(
        "panel", loop, tls.get(),
        [&](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* c = new QvcpConnection(manager, std::move(socket));
            manager->registerConnection(c);
            c->setRequestCompleteCb([&](QvcpRequest& r) { answers.route(r); });
            return c;
        },
        1, 2, [](SocketClient&) { exitCode = 3; });
    client->setAuthRequired(true);

    answers.addCmd("auth.login.status", false, [&](QvcpRequest& r, json& data) {
        answered(r);
        if (data.value("success", false)) {
            say("login ok");
            client->setAuthenticated(true);
        } else {
            say("login refused: " + data.value("detail", std::string()));
            exitCode = 4;
        }
    });
    answers.addCmd("cli.helo.status", false, [](QvcpRequest& r, json& data) {
        say("helo " + data.value("hello", std::string()) + " pid=" + std::to_string(data.value("peerPid", -1)));
        answered(r);
    });
    answers.addCmd("cli.sum.status", false, [](QvcpRequest& r, json& data) {
        say("sum " + std::to_string(data.value("sum", -1)));
        answered(r);
    });
    answers.addCmd("cli.fail.status", false, [](QvcpRequest& r, json& data) {
        say(std::string("fail success=") + (data.value("success", true) ? "true" : "false") + " " +
            data.value("detail", std::string()));
        answered(r);
    });
    answers.addCmd("cli.echo.status", false, [](QvcpRequest& r, json& data) {
        say("echo " + std::to_string(data.value("length", 0)));
        answered(r);
    });

    client->setConnectCb([&](ProtocolClient& pc) {
        QvcpPacket login = command("auth.login", json{{"key", key}});
        pc.sendAuth(login);
        // Held back by the gate until the login has been accepted, then sent
        // in this order.
        for (QvcpPacket p : {command("cli.helo", json{{"name", "peer"}}), command("cli.sum", json{{"a", 2}, {"b", 3}}),
                             command("cli.fail", json::object()),
                             command("cli.echo", json{{"text", std::string(1 << 20, 'e')}})})
            pc.send(p, true);
    });
    if (!client->connect(target))
        return 3;

    EventWatcherTimer* deadline = loop.watchTimer(15., [](int) { exitCode = 5; }, false, true);
    while (exitCode < 0)
        loop.run();
    delete deadline;
    client.reset();
    return exitCode;
}
