// Two processes speak the protocol: this test is the panel's side (listener,
// login, router with an inline and a job-queue command), the peer program the
// agent's side (reconnecting protocol client, tasks waiting for answers).

#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsContext.h"
#include "TlsTestUtil.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qvcptwoprocess_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

// The peer program, its output read while this process's loop serves it.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0)
            throw std::runtime_error("posix_spawn failed");
        // The loop reaps children it does not know; this one is ours.
        EventLoop::registerIgnorePid(_pid);
        _out = fds[0];
        fcntl(_out, F_SETFL, fcntl(_out, F_GETFL) | O_NONBLOCK);
    }
    ~Peer()
    {
        if (_status < 0) {
            kill(_pid, SIGKILL);
            while (!poll()) {
            }
        }
        EventLoop::releaseIgnorePid(_pid);
        ::close(_out);
    }

    // True once the program has ended; its output is then complete.
    bool poll()
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(_out, buf, sizeof buf)) > 0)
            output.append(buf, static_cast<size_t>(n));
        if (_status >= 0)
            return true;
        int st;
        pid_t r = waitpid(_pid, &st, WNOHANG);
        if (r == _pid) {
            _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        } else if (r < 0 && errno == ECHILD) {
            auto [exited, status] = EventLoop::getIgnoredStatus(_pid);
            if (!exited)
                return false;
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        if (_status >= 0)
            while ((n = ::read(_out, buf, sizeof buf)) > 0)
                output.append(buf, static_cast<size_t>(n));
        return _status >= 0;
    }

    pid_t pid() const { return _pid; }
    int status() const { return _status; }
    std::string output;

private:
    pid_t _pid = -1;
    int _out = -1;
    int _status = -1;
};

// The panel's side.
class Panel {
public:
    static constexpr const char* key = "s3cret-login-key";

    explicit Panel(EventLoop& loop) : _loop(loop), manager(&loop)
    {
        Socket::init(loop);
        QvcpConnection::init(loop);
        queue.release();
        router.addAuthType("service", false, [this](QvcpRequest& r, json& data) {
            if (data.value("key", "") != key) {
                ++refused;
                r.answer(QvcpError(r, "login refused"));
                r.getConnection<QvcpConnection>().shutdown();
                return;
            }
            r.getConnection<QvcpConnection>().setAuthenticated(true);
            r.answer(QvcpPacket(r, json{{"success", true}}, ".status"));
        });
        router.addCmd("cli.helo", false, [](QvcpRequest& r, json& data) {
            r.answer(QvcpPacket(r, json{{"hello", data.value("name", "")}, {"peerPid", r.getPeerPid()}}, ".status"));
        });
        router.addCmd("cli.sum", true, [this](QvcpRequest& r, json& data) {
            sumOnWorker = std::this_thread::get_id() == queue.workerThread.load();
            r.answer(QvcpPacket(r, json{{"sum", data.value("a", 0) + data.value("b", 0)}}, ".status"));
        });
        router.addCmd("cli.fail", false, [](QvcpRequest&, json&) {
            throw Qvcp::exception(Qvcp::ServiceUnavailable, "agent not connected");
        });
        router.addCmd("cli.echo", false, [](QvcpRequest& r, json& data) {
            r.answer(QvcpPacket(r, json{{"length", data.value("text", "").size()}}, ".status"));
        });
    }

    void serve(ListenSocket& listener, TlsContext* tls)
    {
        listener.listen(
            _loop,
            [this](Socket&& socket) {
                auto* c = new QvcpConnection(&manager, std::move(socket));
                manager.registerConnection(c);
                c->setRequestCompleteCb([this](QvcpRequest& r) { router.route(r); });
                c->setAuthCb("service", [this](const std::string& type, QvcpRequest& r) { router.routeAuth(type, r); });
                c->setDisconnectCb([this](QvcpConnection&) { ++disconnects; });
            },
            tls);
    }

    EventLoop& _loop;
    ConnectionManager manager;
    JobQueue queue;
    QvcpRouter router{[this](QvcpRequest& r) { queue.push(r); }, nullptr};
    std::atomic<bool> sumOnWorker{false};
    std::atomic<int> refused{0};
    std::atomic<int> disconnects{0};
};

std::vector<std::string> lines(const std::string& text)
{
    return StringUtil::split<std::vector<std::string>>(text, "\n", false, false);
}

std::string boundPort(const ListenSocket& listener)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener.getDescriptors().front(), reinterpret_cast<sockaddr*>(&addr), &len);
    return std::to_string(ntohs(addr.sin_port));
}

std::vector<std::string> expectedConversation(pid_t peerPid)
{
    return {
        "login ok",
        "helo peer pid=" + std::to_string(peerPid),
        "sum 5",
        "fail success=false QVCP exception: agent not connected (command: cli.fail, taskId: ",
        "echo 1048576",
    };
}

void expectConversation(const Peer& peer, pid_t expectedPid)
{
    auto got = lines(peer.output);
    auto want = expectedConversation(expectedPid);
    ASSERT_EQ(got.size(), want.size()) << peer.output;
    // The login comes first; the job-queue command may be answered after
    // those that run at once.
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << peer.output;
}

} // namespace

TEST(QvcpTwoProcess, OverAUnixSocket)
{
    qvtest::TempDir dir;
    EventLoop loop;
    Panel panel(loop);
    const std::string path = dir.file("agent.sock");
    ListenSocket listener(path, 0600, "", "");
    panel.serve(listener, nullptr);

    Peer peer({QVCP_PEER, "socket:" + path, Panel::key});
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return peer.poll(); }, 30.0)) << peer.output;
    EXPECT_EQ(peer.status(), 0) << peer.output;
    // Over a UNIX socket the panel knows the peer's process.
    expectConversation(peer, peer.pid());
    EXPECT_TRUE(panel.sumOnWorker.load());
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return panel.disconnects.load() == 1; }));
}

TEST(QvcpTwoProcess, OverTlsOnLoopback)
{
    tlstest::TempDir dir;
    tlstest::Pki pki(dir, "qvca");
    const std::string leaf = pki.issue("localhost");
    TlsContext serverTls(TlsContext::SERVER);
    serverTls.cert(leaf + ".pem");
    serverTls.key(leaf + ".key");

    EventLoop loop;
    Panel panel(loop);
    ListenSocket listener("127.0.0.1", "0");
    panel.serve(listener, &serverTls);

    Peer peer({QVCP_PEER, "127.0.0.1:" + boundPort(listener), Panel::key, pki.derPath()});
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return peer.poll(); }, 30.0)) << peer.output;
    EXPECT_EQ(peer.status(), 0) << peer.output;
    // TCP peers have no process id.
    expectConversation(peer, -1);
    EXPECT_TRUE(panel.sumOnWorker.load());
}

TEST(QvcpTwoProcess, WrongLoginIsRefusedAndDropped)
{
    qvtest::TempDir dir;
    EventLoop loop;
    Panel panel(loop);
    const std::string path = dir.file("agent.sock");
    ListenSocket listener(path, 0600, "", "");
    panel.serve(listener, nullptr);

    Peer peer({QVCP_PEER, "socket:" + path, "guessed"});
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return peer.poll(); }, 30.0)) << peer.output;
    EXPECT_EQ(peer.status(), 4) << peer.output;
    EXPECT_EQ(lines(peer.output), std::vector<std::string>{"login refused: login refused"});
    EXPECT_GE(panel.refused.load(), 1);
}

} // namespace qvcptwoprocess_test
