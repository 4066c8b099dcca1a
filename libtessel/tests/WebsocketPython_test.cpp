// The server against an independent client implementation: Debian's Python
// websockets library, run as a child process.

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"

#include "websocket/WsTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace websocketpython_test {

namespace {

void answerJson(WebsocketRequest& r, nlohmann::json value)
{
    WebsocketPacket p(WebsocketPacket::TEXT);
    p.setDataJson(value);
    r.answer(p);
}

TEST(WebsocketPython, IndependentClient)
{
    wstest::WsServer s;
    s.ws.addCmd("/echo", false,
        [](WebsocketRequest& r) { answerJson(r, {{"cmd", "/echo"}, {"data", r.getDataJson()["data"]}}); });
    // One handler throws the websocket exception type and the next a plain std::runtime_error, so
    // both kinds leave a handler while a client is connected.
    s.ws.addCmd("/fail", false, [](WebsocketRequest&) { throw WebsocketException("/fail/x", "nope"); });
    s.ws.addCmd("/crash", false, [](WebsocketRequest&) { throw std::runtime_error("boom"); });
    s.ws.addCmd("/user/{id:^\\d+$}", false, [](WebsocketRequest& r) { answerJson(r, {{"cmd", "/user"}, {"data", r["id"]}}); });
    s.ws.setBinaryFrameCb(false, [](WebsocketRequest& r) {
        WebsocketPacket p(WebsocketPacket::BINARY);
        p.setData(r.getData());
        r.answer(p);
    });

    qvtest::TempDir tmp;
    const std::string output = tmp.file("client.out");
    const std::string script = std::string(QV_TEST_SOURCE_DIR) + "/websocket/ws_client.py";
    const std::string port = std::to_string(s.server.port);
    // The server stays in this process and the client runs in the child, so the parent has to keep
    // its event loop turning.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file, unlike a pipe, cannot fill up and block the client while nobody reads.
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // Debian's interpreter, which has the distribution's websockets.
        execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test runner.
        _exit(127);
    }
    int status = -1;
    bool reaped = false;
    // A blocking waitpid would stall the server the client is talking to. Once reaped is set,
    // waitpid is not called again, as it would fail for a child already collected.
    const bool exited = qvtest::runUntil(
        s.server.loop, [&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); }, 90.0);
    if (!exited) {
        // Kill and reap before the assertions, which return from the test on failure and would
        // leave the process behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::ifstream in(output);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(exited) << report;
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

} // namespace

} // namespace websocketpython_test
