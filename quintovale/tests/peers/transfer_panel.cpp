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
// transfer_panel unix <control socket path> [--no-end-marks]
// The second is the panel's own agent's way: no TLS, the control protocol
// on a Unix socket, the transfers on the abstract internal transfer socket
// named for the agent's supervisor. The agent's program runs its own panel
// process beside it, which holds that socket: at the agent's login (before
// its AUTH_OK) the peer takes a copy of that listening socket from it
// (pidfd_getfd) and stops it (SIGSTOP), so that every transfer comes here;
// it prints "stopped <pid>" for the test to let it go on again at its end.
// Prints "ready <http port>" once listening, "agent" when an agent has
// logged in, and "answer <command> <detail>" for each of its answers; ends
// on SIGTERM. With --no-end-marks its login answer does not say that it
// reads end marks, as a panel from before them.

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
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <netinet/in.h>

using nlohmann::json;

namespace {

// "" for a file that cannot be read: a process's file under /proc fails
// its read (ESRCH, which the stream throws) once the process has ended.
std::string readText(const std::string& path)
{
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::exception&) {
        return "";
    }
}

EventLoop* theLoop = nullptr;
ConnectionManager* manager = nullptr;
QvcpConnection* agent = nullptr;
bool stop = false;
bool endMarks = true;
// The internal transfer socket (the Unix mode), taken at the first login.
int internalData = -1;
std::unique_ptr<EventWatcherIO> internalWatcher;

// A field of /proc/<pid>/stat after the command: 0 the state, 1 the parent.
int parentOf(int pid)
{
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = -1;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

// The socket inode of the listening Unix socket of that abstract name.
std::string inodeOf(const std::string& name)
{
    std::istringstream in(readText("/proc/net/unix"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < name.size() + 1 || line.compare(line.size() - name.size() - 1, std::string::npos,
                                                 "@" + name) != 0)
            continue;
        std::istringstream fields(line);
        std::string f, inode;
        for (int i = 0; i < 7 && fields >> f; ++i)
            inode = f;
        return inode;
    }
    return "";
}

void takeInternalData(int supervisor)
{
    if (internalData >= 0 || supervisor <= 0)
        return;
    const std::string inode = inodeOf("qvclient-internal-transfer-" + std::to_string(supervisor));
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const int pid = atoi(e->d_name);
        if (pid <= 0 || parentOf(pid) != supervisor
            || readText("/proc/" + std::to_string(pid) + "/cmdline").find("server") == std::string::npos)
            continue;
        DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        while (dirent* f = fds ? ::readdir(fds) : nullptr) {
            char target[256] = {};
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + f->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || "socket:[" + inode + "]" != target)
                continue;
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            internalData = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, atoi(f->d_name), 0));
            ::close(pidfd);
            if (internalData >= 0) {
                ::kill(pid, SIGSTOP);
                printf("stopped %d\n", pid);
                fflush(stdout);
            }
            break;
        }
        if (fds)
            ::closedir(fds);
        break;
    }
    if (proc)
        ::closedir(proc);
    if (internalData < 0)
        return;
    ::fcntl(internalData, F_SETFL, ::fcntl(internalData, F_GETFL) | O_NONBLOCK);
    internalWatcher.reset(theLoop->watchIO(internalData, 1, [](int) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(internalData, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            TransferConnection::accept(
                manager, Socket(*theLoop, fd, reinterpret_cast<const sockaddr*>(&peer), peerLen, nullptr));
    }));
}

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

void acceptControl(Socket&& socket, bool local)
{
    if (local)
        takeInternalData(parentOf(socket.getPeerPid()));
    auto* c = new QvcpConnection(manager, std::move(socket));
    c->setAuthCb("internal", [](const std::string&, QvcpRequest& r) {
        auto& conn = r.getConnection<QvcpConnection>();
        if (r.getCmd() == "AUTH") {
            conn.setAuthenticated(true);
            agent = &conn;
            json answer = {{"serverConfig", {{"qvcp_data_port_offset", "1"}}}};
            if (endMarks)
                answer[TransferHeader::panelReadsEndMarks] = true;
            r.answer(QvcpPacket("AUTH_OK", answer));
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
    const bool local = (argc == 3 || (argc == 4 && std::string(argv[3]) == "--no-end-marks"))
        && std::string(argv[1]) == "unix";
    if (argc != 4 && !local) {
        fprintf(stderr,
            "usage: transfer_panel <control port> <panel pem> <ca der> | unix <control socket> [--no-end-marks]\n");
        return 1;
    }
    endMarks = !(local && argc == 4);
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
    std::unique_ptr<ListenSocket> control, data;
    if (local) {
        control = std::make_unique<ListenSocket>(argv[2], 0600, "", "");
        control->listen(loop, [](Socket&& s) { acceptControl(std::move(s), true); }, nullptr);
    } else {
        tls.alpn({"qvcp/1"});
        tls.cert(argv[2]);
        tls.key(argv[2]);
        std::ifstream derFile(argv[3], std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(derFile)), {});
        tls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        control = std::make_unique<ListenSocket>("127.0.0.1", port);
        data = std::make_unique<ListenSocket>("127.0.0.1", std::to_string(std::stoi(port) + 1));
        control->listen(loop, [](Socket&& s) { acceptControl(std::move(s), false); }, &tls);
        data->listen(loop, [](Socket&& s) { TransferConnection::accept(manager, std::move(s)); }, &tls);
    }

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
    internalWatcher.reset();
    if (local)
        control->remove();
    return 0;
}
