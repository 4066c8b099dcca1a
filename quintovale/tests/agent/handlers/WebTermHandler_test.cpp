// The agent's web terminal commands as the panel sends them: the handler
// checks the request, the terminal client connects to the panel's transfer
// socket (here a plain socket of the test, which reads the transfer header
// and then types), and the real qvterm starts the login shell of a user
// made for the test on a pseudo terminal.

#include "TransferRig.h"
#include "TestUser.h"

#include "agent/handlers/WebTermHandler.h"
#include "agent/transfer/WebTerminalTransferClient.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sys/stat.h>

namespace webtermhandler_test {

namespace {

using namespace transfertest;
using testsupport::run;
using nlohmann::json;

// The panel's end of one terminal: the transfer header, then raw bytes.
class PanelEnd {
public:
    explicit PanelEnd(int fd) : _fd(fd) {}
    ~PanelEnd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    PanelEnd(const PanelEnd&) = delete;
    PanelEnd& operator=(const PanelEnd&) = delete;

    // The 13-byte header and its metadata.
    bool readHeader(uint32_t& taskId, uint32_t& random, std::string& metadata)
    {
        std::string head;
        if (!readExactly(13, head) || head[0] != 1)
            return false;
        auto number = [&](size_t at) {
            uint32_t n;
            memcpy(&n, head.data() + at, 4);
            return ntohl(n);
        };
        taskId = number(1);
        random = number(5);
        return readExactly(number(9), metadata);
    }

    void type(const std::string& text) { ASSERT_TRUE(Browser::sendAll(_fd, text)); }

    // Waits until the terminal has shown the text (from `from` on).
    bool shows(const std::string& text, size_t from = 0, double seconds = 30)
    {
        return readUntil([&] { return screen.find(text, from) != std::string::npos; }, seconds);
    }
    // Reads until the agent ends the stream, and closes this end then, as
    // the panel does (the agent waits for that before it lets go).
    bool closed(double seconds = 30)
    {
        readUntil([&] { return _eof; }, seconds);
        if (_eof && _fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
        return _eof;
    }

    std::string screen;

private:
    bool readExactly(size_t n, std::string& out)
    {
        out.clear();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t got = ::recv(_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return out.size() == n;
    }

    template <class F>
    bool readUntil(F done, double seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && !_eof && std::chrono::steady_clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t got = ::recv(_fd, buf, sizeof buf, 0);
            if (got <= 0)
                _eof = true;
            else
                screen.append(buf, static_cast<size_t>(got));
        }
        return done();
    }

    int _fd;
    bool _eof = false;
};

struct Outcome {
    int status = 0; // the protocol exception's, 0 for another failure
    std::string text;
};

class WebTermHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "qvterm switches users as root";
        ::chmod(dir.path().c_str(), 0755);
        home = dir.path() + "/home";
        user = std::make_unique<TestUser>("qvw", home);
        ASSERT_EQ(::mkdir(home.c_str(), 0750), 0);
        ASSERT_EQ(::chown(home.c_str(), user->uid, user->gid), 0);
        configure("all");

        // The panel's transfer socket: the test accepts on it itself.
        static std::atomic<int> serial{0};
        name = std::string(1, '\0') + "qvtest-webterm-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
        ASSERT_EQ(::listen(listener, 8), 0);
        rig = std::make_unique<Rig>();
        rig->onLoop([this] {
            TransferClient::init(&rig->http.loop, nullptr, "socket:" + name);
            return 0;
        });
    }
    void TearDown() override
    {
        rig.reset();
        if (listener >= 0)
            ::close(listener);
    }

    void configure(const std::string& terminal)
    {
        const std::string conf = dir.path() + "/quintovale.conf";
        std::ofstream(conf) << "libexec_path = " << QVTERM_DIR << "\nbase_path = " << dir.path()
                            << "\nterminal = " << terminal << "\n";
        ASSERT_TRUE(Configuration::load(conf,
            {{"libexec_path", "/usr/lib/quintovale", 1, false}, {"base_path", "", 1, false},
                {"terminal", "all", 1, false}},
            false))
            << Configuration::getLastError();
    }

    void shell(const std::string& path) { ASSERT_EQ(run({"usermod", "-s", path, user->name}).status, 0); }

    // "webterm.start" with task id 7 on the loop thread, as the router runs it.
    Outcome start(json data)
    {
        Outcome out;
        try {
            rig->onLoop([&] {
                QvcpRequest request(nullptr);
                request.setCmd("webterm.start");
                request.setTaskId(7);
                WebTermHandler::start(rig->http.loop, request, data);
                return 0;
            });
        } catch (const Qvcp::exception& e) {
            out.status = e.status();
            out.text = e.what();
        } catch (const std::exception& e) {
            out.text = e.what();
        }
        return out;
    }

    void resize(const json& data)
    {
        rig->onLoop([&] {
            QvcpRequest request(nullptr);
            request.setCmd("webterm.resize");
            request.setTaskId(7);
            json copy = data;
            WebTermHandler::resize(request, copy);
            return 0;
        });
    }

    json request(const std::string& login, json extra = json::object())
    {
        json data = {{"action", "shell"}, {"random", 4242}, {"remoteIp", "192.0.2.9"}, {"user", login}};
        data.update(extra);
        return data;
    }

    // The agent's connection for the terminal just started, past its header.
    std::unique_ptr<PanelEnd> accept()
    {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            return nullptr;
        auto end = std::make_unique<PanelEnd>(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        uint32_t taskId = 0, random = 0;
        std::string metadata;
        EXPECT_TRUE(end->readHeader(taskId, random, metadata));
        EXPECT_EQ(taskId, 7u);
        EXPECT_EQ(random, 4242u);
        EXPECT_EQ(metadata, "null");
        return end;
    }

    testsupport::TempDir dir{"webterm"};
    std::string home;
    std::unique_ptr<TestUser> user;
    std::string name;
    int listener = -1;
    std::unique_ptr<Rig> rig;
};

} // namespace

// The shell is the user's, never root's: it names the user, cannot read a
// file only root may read, and sees the window the panel sets (held to what
// a screen can show) but not one of a resize for another terminal.
TEST_F(WebTermHandlerTest, TheShellRunsAsTheUserOnItsWindow)
{
    shell("/bin/sh");
    const std::string secret = dir.path() + "/secret";
    std::ofstream(secret) << "root's own\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    // The browser came through the panel's local HTTP socket.
    ASSERT_EQ(start(request(user->name, {{"readOnly", false}, {"remoteIp", "/run/quintovale/http.sock"}})).text, "");
    auto panel = accept();
    ASSERT_TRUE(panel);
    panel->type("echo \"[$(id -un)]\"; cat " + secret + "; echo at-$((40+2)) \"$HOME\" \"$QV_RHOST\"\n");
    ASSERT_TRUE(panel->shows("at-42 " + home + " /run/quintovale/http.sock")) << panel->screen;
    EXPECT_NE(panel->screen.find("[" + user->name + "]\r\n"), std::string::npos) << panel->screen;
    EXPECT_NE(panel->screen.find(secret + ": Permission denied"), std::string::npos) << panel->screen;
    EXPECT_EQ(panel->screen.find("root's own"), std::string::npos) << panel->screen;

    // 70000 columns and fewer than no lines: the widest window and no
    // height known.
    resize({{"random", 4242}, {"cols", 70000}, {"lines", -3}});
    // Another terminal's random: nothing changes.
    resize({{"random", 4243}, {"cols", 80}, {"lines", 24}});
    size_t from = panel->screen.size();
    panel->type("echo size $(stty size)\n");
    EXPECT_TRUE(panel->shows("size 0 2000\r\n", from)) << panel->screen;
    resize({{"random", 4242}, {"cols", 132.9}, {"lines", true}});
    from = panel->screen.size();
    panel->type("echo size $(stty size)\n");
    EXPECT_TRUE(panel->shows("size 1 132\r\n", from)) << panel->screen;

    // The shell's end ends the transfer.
    panel->type("exit 0\n");
    EXPECT_TRUE(panel->closed()) << panel->screen;
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
}

// A view-only terminal (the default) shows the output and drops what is
// typed; the user's shell here waits a few seconds for a line.
TEST_F(WebTermHandlerTest, AReadOnlyTerminalDiscardsInput)
{
    const std::string waiter = dir.path() + "/waiter";
    std::ofstream(waiter) << "#!/bin/bash\necho ready\nif read -r -t 3 line; then echo \"got:[$line]\"; "
                             "else echo 'no line came'; fi\n";
    ASSERT_EQ(::chmod(waiter.c_str(), 0755), 0);
    shell(waiter);
    struct Case {
        const char* what;
        json extra;
        const char* shown;
    } cases[] = {
        {"no readOnly", json::object(), "no line came"},
        {"readOnly true", {{"readOnly", true}}, "no line came"},
        {"readOnly false", {{"readOnly", false}}, "got:[xyzzy]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(start(request(user->name, c.extra)).text, "");
        auto panel = accept();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->shows("ready")) << panel->screen;
        panel->type("xyzzy\n");
        EXPECT_TRUE(panel->closed()) << panel->screen;
        EXPECT_NE(panel->screen.find(c.shown), std::string::npos) << panel->screen;
        if (std::string(c.shown) != "got:[xyzzy]") {
            EXPECT_EQ(panel->screen.find("xyzzy"), std::string::npos) << "typed input reached the terminal";
        }
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
    }
}

// Refused starts: by the item "terminal", for a user that is missing,
// unknown or no login name, and for values the panel has no reason to send;
// none of them opens a connection.
TEST_F(WebTermHandlerTest, RefusedStartsOpenNothing)
{
    const std::string missing = "Missing one of action / command+arg, random, remoteIp within request";
    const std::string notAllowed = "Terminal not allowed by server configuration";
    const std::string u = user->name;
    struct Case {
        const char* what;
        const char* terminal;
        json data;
        int status;
        std::string text;
    } cases[] = {
        {"root where only users may", "users", request("root"), 400, notAllowed},
        {"a user where only root may", "root", request(u), 400, notAllowed},
        {"root where nobody may", "none", request("root"), 400, notAllowed},
        {"a user where nobody may", "", request(u), 400, notAllowed},
        {"no user where users may", "users",
            {{"action", "shell"}, {"random", 1}, {"remoteIp", "192.0.2.9"}}, 400, "Missing user within request"},
        {"an empty user", "all", request(""), 400, "Missing user within request"},
        {"an unknown user", "users", request("nosuchqvwuser"), 400, "Unknown user"},
        {"a path for a user", "all", request("../../etc/passwd"), 400, "Unknown user"},
        {"an option for a user", "all", request("-froot"), 400, "Unknown user"},
        {"a user past 32 letters", "all", request(std::string(33, 'a')), 400, "Unknown user"},
        {"a line break in the group", "all", request(u, {{"group", "g\nx"}}), 400, "Invalid group"},
        {"a group past 32 letters", "all", request(u, {{"group", std::string(33, 'g')}}), 400, "Invalid group"},
        {"a line break in the address", "all", request(u, {{"remoteIp", "192.0.2.9\nQV_USER=root"}}), 400,
            "Invalid remoteIp"},
        {"an address past 128 letters", "all", request(u, {{"remoteIp", std::string(129, '1')}}), 400,
            "Invalid remoteIp"},
        {"a space in the address", "all", request(u, {{"remoteIp", "192.0.2.9 x"}}), 400, "Invalid remoteIp"},
        {"no address", "all", {{"action", "shell"}, {"random", 1}, {"user", u}}, 400, missing},
        {"no action, command and argument", "all",
            {{"command", "ls"}, {"arg", "-l"}, {"random", 1}, {"remoteIp", "192.0.2.9"}, {"user", u}}, 503,
            "Command not supported"},
        {"another action", "all", request(u, {{"action", "exec"}}), 503, "Command not supported"},
        {"random as a text", "all", request(u, {{"random", "7"}}), 0, "type must be number, but is string"},
        {"readOnly as a number", "all", request(u, {{"readOnly", 0}}), 0, "type must be boolean, but is number"},
        {"user as a number", "all", request(u, {{"user", 0}}), 0, "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.terminal);
        Outcome o = start(c.data);
        EXPECT_EQ(o.status, c.status) << o.text;
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
        EXPECT_EQ(TransferClient::liveCount(), 0u);
    }
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a refused start connected";
}

// Another name of user id 0 is root to the item "terminal".
TEST_F(WebTermHandlerTest, AnAliasOfRootIsRoot)
{
    const std::string alias = "qvr" + std::to_string(getpid() % 100000);
    ASSERT_EQ(run({"useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", dir.path() + "/nohome", "-s", "/usr/sbin/nologin", alias}).status, 0);
    struct Remove {
        std::string name;
        ~Remove() { run({"userdel", "-f", name}); }
    } remove{alias};
    configure("users");
    Outcome o = start(request(alias));
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.text, "Terminal not allowed by server configuration");
    EXPECT_EQ(TransferClient::liveCount(), 0u);
}

} // namespace webtermhandler_test

namespace webtermhandler_test {

// Before the panel has named its data address no terminal can connect: the
// start fails with 503 and leaves nothing behind.
TEST_F(WebTermHandlerTest, WithoutAPanelAddressTheStartFailsToConnect)
{
    rig->onLoop([this] {
        TransferClient::init(&rig->http.loop, nullptr, "");
        return 0;
    });
    Outcome o = start(request(user->name));
    EXPECT_EQ(o.status, 503);
    EXPECT_EQ(o.text, "Failed to connect to server.");
    EXPECT_EQ(TransferClient::liveCount(), 0u);
}

} // namespace webtermhandler_test
