// An agent as far as the panel's tests need one: logs in through the
// library's reconnecting control-protocol client (TCP with TLS and a client
// certificate, or the panel's internal socket), optionally reports system
// information and unit states the way the agent does, prints every packet
// the panel sends, and either ends or stays connected until it is killed.
//
// agent_peer <target> <host_id> [options]
//   --cert PEM --key PEM    client certificate and key (TLS)
//   --ca DER                the panel's CA, DER (switches TLS on)
//   --alpn NAME             the protocol offered (default "qvcp/1")
//   --sysinfo FILE          a JSON document sent as SYSINFO after AUTH_OK
//   --unit UNIT=STATE       a systemd.unit.status.change after the monitor list
//   --send CMD=JSON         a packet sent after AUTH_OK (before SYSINFO), in
//                           the order given; JSON "-" sends no data
//   --stdin                 after AUTH_OK, also sends every line "CMD JSON"
//                           read from standard input ("CMD JSON task=ID"
//                           sends it with that task id; "CMD raw:TEXT" sends
//                           TEXT as the packet's JSON data byte for byte,
//                           unread, as a hostile peer would)
//   --service NAME          log in to an agent's local service socket as that
//                           service ("auth" {"service": NAME}, answered
//                           "auth_ok") instead of as an agent
//   --exit-on CMD           end (exit 0) once a packet CMD arrives
//   --hold                  stay connected after the login (until killed)
//   --echo                  stay connected and answer every command the way
//                           the agent answers a successful one: <command>.status
//                           {"name": <the request's name>, "status": true} with
//                           the request's task id, nothing printed after AUTH_OK
//   --timeout SECONDS       give up after this long (default 15)
// A target "socket:@name" names the abstract Unix socket "name".
//
// Output: one line per packet, "<command> <JSON>" (and " task=<id>" for a
// packet with a task id), then "closed" when the
// panel closes the connection. Exit 0 once the steps are done, 4 when the
// connection closed before AUTH_OK, 5 on the time-out, 1 usage.

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using nlohmann::json;

namespace {

int exitCode = -1;
bool loggedIn = false;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 1;
    // "socket:@name" is the abstract socket "name" (argv holds no NUL).
    std::string target = argv[1];
    if (target.rfind("socket:@", 0) == 0)
        target[7] = '\0';
    const std::string hostId = argv[2];
    std::string cert, key, ca, alpn = "qvcp/1", sysinfo;
    std::vector<std::pair<std::string, std::string>> units;
    std::vector<std::pair<std::string, std::string>> sends;
    bool fromStdin = false;
    std::string service, exitOn;
    bool hold = false;
    bool echo = false;
    double timeout = 15;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                std::exit(1);
            return argv[++i];
        };
        if (a == "--cert")
            cert = next();
        else if (a == "--key")
            key = next();
        else if (a == "--ca")
            ca = next();
        else if (a == "--alpn")
            alpn = next();
        else if (a == "--sysinfo")
            sysinfo = readAll(next());
        else if (a == "--unit") {
            std::string u = next();
            size_t eq = u.find('=');
            if (eq == std::string::npos)
                return 1;
            units.emplace_back(u.substr(0, eq), u.substr(eq + 1));
        } else if (a == "--send") {
            std::string u = next();
            size_t eq = u.find('=');
            if (eq == std::string::npos)
                return 1;
            sends.emplace_back(u.substr(0, eq), u.substr(eq + 1));
        } else if (a == "--service")
            service = next();
        else if (a == "--exit-on")
            exitOn = next();
        else if (a == "--stdin")
            fromStdin = true;
        else if (a == "--hold")
            hold = true;
        else if (a == "--echo")
            hold = echo = true;
        else if (a == "--timeout")
            timeout = std::stod(next());
        else
            return 1;
    }

    EventLoop loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);

    std::unique_ptr<TlsContext> tls;
    if (!ca.empty()) {
        tls = std::make_unique<TlsContext>(TlsContext::CLIENT);
        std::string der = readAll(ca);
        tls->ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        if (!cert.empty())
            tls->cert(cert);
        if (!key.empty())
            tls->key(key);
        tls->alpn({alpn});
    }

    std::unique_ptr<ProtocolClient> client;
    auto sendLine = [&](const std::string& cmd, std::string data) {
        uint32_t taskId = 0;
        size_t tail = data.rfind(" task=");
        if (tail != std::string::npos) {
            taskId = static_cast<uint32_t>(std::stoul(data.substr(tail + 6)));
            data.erase(tail);
        }
        QvcpPacket p(cmd);
        if (data.rfind("raw:", 0) == 0) {
            p.setFormat(QvcpPacket::Json);
            p.setData(data.substr(4));
        } else if (data != "-") {
            p = QvcpPacket(cmd, json::parse(data));
        }
        p.setTaskId(taskId);
        client->send(p, false);
    };
    std::unique_ptr<EventWatcherIO> input;
    std::string pending;
    auto onPacket = [&](QvcpRequest& r) {
        const std::string cmd = r.getCmd();
        auto& conn = r.getConnection<QvcpConnection>();
        if (echo && loggedIn) {
            json data = r.getDataJson();
            QvcpPacket answer(cmd + ".status",
                json{{"name", data.is_object() && data.contains("name") ? data["name"] : json()}, {"status", true}});
            answer.setTaskId(r.getTaskId());
            conn.finish(r);
            client->send(answer, false);
            return;
        }
        // The task id follows the data, so that a line still begins with
        // what the panel sent.
        say(cmd + " " + r.getDataJson().dump() + (r.getTaskId() ? " task=" + std::to_string(r.getTaskId()) : ""));
        conn.finish(r);
        if (!exitOn.empty() && cmd == exitOn) {
            exitCode = 0;
            return;
        }
        if (cmd == "AUTH_OK" || (!service.empty() && cmd == "auth_ok")) {
            loggedIn = true;
            client->setAuthenticated(true);
            for (const auto& [c, d] : sends)
                sendLine(c, d);
            if (fromStdin && !input) {
                input.reset(loop.watchIO(0, 1, [&](int) {
                    char buf[4096];
                    ssize_t n = ::read(0, buf, sizeof(buf));
                    if (n <= 0) {
                        input->stop();
                        return;
                    }
                    pending.append(buf, static_cast<size_t>(n));
                    size_t nl;
                    while ((nl = pending.find('\n')) != std::string::npos) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        size_t sp = line.find(' ');
                        if (sp != std::string::npos)
                            sendLine(line.substr(0, sp), line.substr(sp + 1));
                    }
                }));
                input->start();
            }
            if (!sysinfo.empty()) {
                QvcpPacket p("SYSINFO", json::parse(sysinfo));
                client->send(p, false);
            } else if (!hold && exitOn.empty()) {
                exitCode = 0;
            }
        } else if (cmd == "systemd.unit.status.monitor") {
            for (const auto& [unit, state] : units) {
                QvcpPacket p("systemd.unit.status.change", json{{"name", unit}, {"status", state}});
                client->send(p, false);
            }
            if (!hold && exitOn.empty())
                exitCode = 0;
        }
    };
    client = std::make_unique<ProtocolClient>(
        "panel", loop, tls.get(),
        [&](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* c = new QvcpConnection(manager, std::move(socket));
            manager->registerConnection(c);
            c->setRequestCompleteCb(onPacket);
            return c;
        },
        1, 1, [](SocketClient&) {
            if (exitCode < 0)
                exitCode = 4;
        });
    client->setAuthRequired(true);
    client->setConnectCb([&](ProtocolClient& pc) {
        if (!service.empty()) {
            QvcpPacket login("auth", json{{"service", service}});
            pc.sendAuth(login);
            return;
        }
        QvcpPacket login("AUTH", json{{"host_id", hostId}, {"version", "3.3.0"}, {"versionextra", "test peer"},
                                        {"revision_int", 30300000000ULL}});
        pc.sendAuth(login);
    });
    client->setDisconnectCb([](ProtocolClient&) {
        say("closed");
        if (exitCode < 0)
            exitCode = loggedIn ? 0 : 4;
        return false;
    });
    if (!client->connect(target))
        return 4;

    EventWatcherTimer* deadline = loop.watchTimer(timeout, [](int) { exitCode = 5; }, false, true);
    while (exitCode < 0)
        loop.run();
    delete deadline;
    client.reset();
    return exitCode;
}
