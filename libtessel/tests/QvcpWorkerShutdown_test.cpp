// A worker that ends a connection (a refused login) while the loop thread
// handles the same connection (the peer's end arriving just then): the
// worker must leave the socket to the loop thread. A close on the worker
// waited for the loop thread's callback of the socket while that callback
// waited for the I/O mutex the close held, and the whole process stopped
// answering.

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/TlsContext.h"
#include "SocketTestSupport.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace qvcpworkershutdown_test {

namespace {

using nlohmann::json;

// body() in a forked child; what it returned, or why it did not. A child
// that has not ended by the deadline is killed: a loop thread caught in a
// deadlock would otherwise hold the test program for ever.
std::string inChildWithin(double seconds, const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string said;
        try {
            said = body();
        } catch (const std::exception& e) {
            said = std::string("threw: ") + e.what();
        }
        said = "done:" + said;
        (void)!write(fds[1], said.data(), said.size());
        _exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "fork failed";
    }
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            ::kill(pid, SIGKILL);
            got = "did not end within " + std::to_string(static_cast<int>(seconds)) + " s";
            break;
        }
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return got.rfind("done:", 0) == 0 ? got.substr(5) : got;
}

} // namespace

TEST(QvcpWorkerShutdown, ARefusalOnAWorkerWhileTheLoopHandlesThePeersEndLeavesTheLoopRunning)
{
    tlstest::TempDir dir;
    tlstest::Pki pki(dir, "shutdownca");
    const std::string leaf = pki.issue("panel.example");
    const std::string der = tlstest::readFile(pki.derPath());

    const std::string outcome = inChildWithin(45, [&]() -> std::string {
        // The close alert goes to a peer that is gone.
        signal(SIGPIPE, SIG_IGN);
        TlsContext panelTls(TlsContext::SERVER);
        panelTls.cert(leaf + ".pem");
        panelTls.key(leaf + ".key");
        TlsContext agentTls(TlsContext::CLIENT);
        agentTls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());

        EventLoop loop(EventLoop::Kind::Own);
        Socket::init(loop);
        QvcpConnection::init(loop);
        ConnectionManager manager(&loop);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return "socketpair failed";
        auto* panel = new QvcpConnection(&manager, Socket(loop, fds[0], &panelTls));
        manager.registerConnection(panel);

        // The agent's end logs in as soon as the handshake allows.
        auto agent = std::make_unique<Socket>(loop, fds[1], &agentTls);
        agent->setReadCb([](const unsigned char*, size_t length, bool) { return length; });
        ChunkQueue login;
        QvcpPacket("AUTH", json{{"host_id", "hosta"}}).serialize(login);
        agent->send(login);

        std::atomic<bool> shutdownReturned{false}, disconnected{false};
        bool refusedInTime = true;
        std::thread worker;
        panel->setDisconnectCb([&](QvcpConnection&) { disconnected = true; });
        panel->setAuthCb("external", [&](const std::string&, QvcpRequest& request) {
            // The agent goes as its login is refused: the alert that the
            // refusal's shutdown writes meets a broken pipe.
            agent.reset();
            QvcpRequest* refused = &request;
            worker = std::thread([&, refused] {
                panel->shutdown();
                shutdownReturned = true;
                panel->finish(*refused);
            });
            // Meanwhile the loop thread is still inside this connection's
            // callback, as it is while it reads the end of a peer that
            // the worker refuses.
            refusedInTime = testsupport::waitUntil([&] { return shutdownReturned.load(); }, 10);
        });
        const bool ended = qvtest::runUntil(loop, [&] { return disconnected.load(); }, 20);
        if (worker.joinable())
            worker.join();
        if (!refusedInTime)
            return "the worker's shutdown waited for the loop thread";
        return ended ? "" : "the connection never ended";
    });
    EXPECT_EQ(outcome, "");
}

} // namespace qvcpworkershutdown_test
