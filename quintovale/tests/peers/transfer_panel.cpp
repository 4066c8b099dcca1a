// A panel as far as transfers need one, on one event loop: the control
// protocol over TLS for one agent, the transfer data port (control port + 1,
// same TLS context) with the panel's real TransferConnection, and an HTTP
// server whose requests are parked as the REST handlers park them and sent
// to the agent as its file and dump commands:
//
//   GET /download?user=U&base=B&path=P         "QV.files.download"
//   GET /stream?user=U&base=B&path=P&offset=N  "QV.files.stream"
//   PUT /upload?user=U&base=B&path=P&tmp=T      "QV.files.upload" (the body
//                                               waits until the stream comes)
//   GET /dump?host=H&port=N&db=D&user=U&password=W&compress=0|1  "QV.db.dump"
//
// The agent's failure answers abort the parked request with their status and
// text; a successful upload answer ends it with 201.
//
// transfer_panel <control port> <panel PEM (certificate and key)> <CA DER>
// Prints "ready <http port>" once listening, "agent" when an agent has
// logged in, and "answer <command> <detail>" for each of its answers; ends
// on SIGTERM.

#include "common/TransferHeader.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Agents/TransferConnection.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <netinet/in.h>

using nlohmann::json;

namespace {

EventLoop* theLoop = nullptr;
ConnectionManager* manager = nullptr;
QvcpConnection* agent = nullptr;
bool stop = false;

void toAgent(const std::string& cmd, uint32_t taskId, const json& data)
{
    if (!agent)
        return;
    QvcpPacket packet(cmd, data);
    packet.setTaskId(taskId);
    agent->send(packet);
}

// Parks the request and sends the command; an agent that is not there
// leaves the request to its task's timeout, as in the panel.
void park(HttpRequest& r, QvcpHttpStorage::Mode mode, const std::string& cmd, json data)
{
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(r, 30);
    task.mode = mode;
    data["random"] = task.getRandom();
    toAgent(cmd, task.getId(), data);
}

void route(HttpRequest& r)
{
    const std::string& uri = r.getUri();
    if (uri == "/download") {
        park(r, QvcpHttpStorage::Download, "QV.files.download",
            {{"username", r["user"]}, {"basePath", r["base"]}, {"path", r["path"]}});
    } else if (uri == "/stream") {
        park(r, QvcpHttpStorage::Download, "QV.files.stream",
            {{"username", r["user"]}, {"basePath", r["base"]}, {"path", r["path"]},
                {"offset", std::stoll(r["offset"])}});
    } else if (uri == "/dump") {
        json data = {{"host", r["host"]}, {"database", r["db"]}, {"username", r["user"]},
            {"password", r["password"]}, {"compress", r["compress"] == "1"}};
        if (!r["port"].empty())
            data["port"] = std::stoul(r["port"]);
        park(r, QvcpHttpStorage::Download, "QV.db.dump", data);
    } else {
        HttpResponse notFound(r);
        notFound.setStatus(Http::NOT_FOUND);
        r.answer(notFound);
    }
}

// The agent's answers to parked requests.
void answered(QvcpRequest& r)
{
    const std::string& cmd = r.getCmd();
    const json& data = r.getDataJson();
    // Every answer shows on the output, also one for a request that has
    // ended already.
    printf("answer %s %s\n", cmd.c_str(), data.is_object() ? data.value("detail", "").c_str() : "");
    fflush(stdout);
    const bool success = data.is_object() && data.value("success", false);
    if (!success) {
        // As the panel's handlers do: a stream still running is cut short
        // at its end.
        QvcpHttpStorage::failStream(r.getTaskId(),
            static_cast<Qvcp::Status>(data.is_object() ? data.value("httpStatus", 500) : 500),
            data.is_object() ? data.value("detail", "failed") : "failed", [](QvcpHttpStorage&) { return true; });
        return;
    }
    QvcpTask* task = nullptr;
    try {
        task = QvcpTask::getTask(r.getTaskId());
    } catch (const std::exception&) {
        return;
    }
    auto* parked = dynamic_cast<QvcpHttpStorage*>(task);
    if (!parked)
        return;
    if (cmd == "QV.files.upload.status") {
        parked->response.setStatus(Http::CREATED);
        parked->request->answer(parked->response);
        parked->complete();
    }
}

void acceptControl(Socket&& socket)
{
    auto* c = new QvcpConnection(manager, std::move(socket));
    c->setAuthCb("internal", [](const std::string&, QvcpRequest& r) {
        auto& conn = r.getConnection<QvcpConnection>();
        if (r.getCmd() == "AUTH") {
            conn.setAuthenticated(true);
            agent = &conn;
            r.answer(QvcpPacket("AUTH_OK", json{{"serverConfig", {{"qvcp_data_port_offset", "1"}}}}));
            printf("agent\n");
            fflush(stdout);
        }
        conn.finish(r);
    });
    c->setRequestCompleteCb([](QvcpRequest& r) {
        if (r.getCmd().size() > 7 && r.getCmd().compare(r.getCmd().size() - 7, 7, ".status") == 0)
            answered(r);
        r.getConnection<QvcpConnection>().finish(r);
    });
    c->setDisconnectCb([](QvcpConnection& conn) {
        if (agent == &conn)
            agent = nullptr;
    });
    manager->registerConnection(c);
}

void acceptHttp(Socket&& socket)
{
    auto* c = new HttpConnection(manager, std::move(socket), nullptr);
    manager->registerConnection(c);
    c->setKeepaliveTimeout(15);
    // An upload is parked with its head; its body waits unread until the
    // transfer's consumer takes it over.
    c->setHeaderReadyCb([](HttpRequest& r) {
        if (r.getMethod() != Http::PUT)
            return Http::HANDLED;
        park(r, QvcpHttpStorage::Upload, "QV.files.upload",
            {{"username", r["user"]}, {"basePath", r["base"]}, {"path", r["path"]}, {"tmpPath", r["tmp"]},
                {"size", r.getContentLength()}});
        return Http::QUEUED;
    });
    c->setRequestCompleteCb([](HttpRequest& r) {
        HttpConnection::runHandler(r, route, {}, {});
        return Http::HANDLED;
    });
}

uint16_t boundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: transfer_panel <control port> <panel pem> <ca der>\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string port = argv[1];
    EventLoop loop;
    theLoop = &loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    QvcpTask::init(loop);
    HttpConnection::init(loop);
    ConnectionManager connections(&loop);
    manager = &connections;

    TlsContext tls(TlsContext::SERVER);
    tls.alpn({"qvcp/1"});
    tls.cert(argv[2]);
    tls.key(argv[2]);
    std::ifstream derFile(argv[3], std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(derFile)), {});
    tls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());

    ListenSocket control("127.0.0.1", port);
    ListenSocket data("127.0.0.1", std::to_string(std::stoi(port) + 1));
    control.listen(loop, [](Socket&& s) { acceptControl(std::move(s)); }, &tls);
    data.listen(loop, [](Socket&& s) { TransferConnection::accept(manager, std::move(s)); }, &tls);

    int httpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(httpFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(httpFd, 64) != 0)
        return 2;
    std::unique_ptr<EventWatcherIO> httpWatcher(loop.watchIO(httpFd, 1, [httpFd](int) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(httpFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            acceptHttp(Socket(*theLoop, fd, reinterpret_cast<const sockaddr*>(&peer), peerLen, nullptr));
    }));
    std::unique_ptr<EventWatcherSignal> term(loop.watchSignal(SIGTERM, [](int) {
        stop = true;
        theLoop->Break();
    }));
    printf("ready %u\n", boundPort(httpFd));
    fflush(stdout);
    while (!stop)
        loop.run();
    return 0;
}
