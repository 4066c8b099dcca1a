// The agent as it runs beside the panel: the real program started as root
// with its state in a temporary directory, a stand-in panel on a Unix socket
// that the agent's `server` setting names (or, for a managed server, over
// TCP with mutual TLS on a link between two network namespaces), the Lua
// main script of the source tree (its journal tells what the agent asked),
// local clients on the service socket as root and as an unprivileged user,
// and the real policy and backup daemons as the services "policy" and
// "backup".

#include "agent/AgentPanel.h"
#include "NetnsLink.h"
#include "ServiceFixture.h"
#include "TlsTestUtil.h"

#include "main/BlockingQvcpClient.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

namespace {

// A system user for the tests, made when the host lacks it. useradd fails at
// once while a concurrent test (or a second run of the suite) holds the
// password file's lock, or made the same user a moment earlier: it is tried
// again until the user is there.
uid_t ensureUser(const std::string& name)
{
    std::string out;
    bool made = testsupport::waitUntil([&] {
        if (getpwnam(name.c_str()))
            return true;
        out = run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", name}).out;
        return getpwnam(name.c_str()) != nullptr;
    });
    if (!made)
        throw std::runtime_error("useradd " + name + " failed: " + out);
    return getpwnam(name.c_str())->pw_uid;
}

json dataOf(const QvcpPacket& packet)
{
    const auto& bytes = packet.getData();
    return json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

std::vector<json> journalLines(const std::string& path)
{
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(json::parse(line, nullptr, false));
    return out;
}

class AgentTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The agent's calls are recorded, not carried out on this host.
        journal = journalScripts(QV_LUA_SCRIPT);
        panelSock = tmp / "panel.sock";
        localSock = tmp / "run/quintovale.sock";
        panel = std::make_unique<FakePanel>(panelSock);
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("QV_LUA_ROOT");
        unsetenv("QV_LOGIN_TIMEOUT");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The backup daemon of this tree on the agent's local socket, in the
    // foreground, its output in tmp/qvbackup.out; ended with the object.
    struct Qvbackup {
        pid_t pid = 0;
        ~Qvbackup() { stop(); }
        void stop()
        {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
            pid = 0;
        }
    };
    void startQvbackup(Qvbackup& daemon)
    {
        daemon.pid = fork();
        if (daemon.pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = ::open((tmp / "qvbackup.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(QV_BACKUP, QV_BACKUP, "-f", "-d", "-l", localSock.c_str(), "-p", (tmp / "qvbackup.pid").c_str(),
                "-r", (tmp / "qvbackup-run").c_str(), "-L", (tmp / "qvbackup.log").c_str(), nullptr);
            _exit(127);
        }
    }

    // The service with the agent pointed at the stand-in panel (`server`,
    // else its Unix socket), started through `prefix` (a namespace); returns
    // once the agent has logged in and sent its system information.
    void start(const std::string& extra = "", const std::string& server = "",
        const std::vector<std::string>& prefix = {})
    {
        auto conf = writeConfig("server = " + (server.empty() ? "socket:" + panelSock : server) + "\n" + extra);
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {QUINTOVALE_BIN, "-c", conf});
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("AUTH", &hello)) << readFile(tmp / "quintovale.log");
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", &sysinfo)) << readFile(tmp / "quintovale.log");
    }

    std::vector<json> journalOf(const std::string& fn)
    {
        std::vector<json> out;
        for (auto& line : journalLines(journal))
            if (line.is_object() && line["fn"] == fn)
                out.push_back(line);
        return out;
    }

    // A local client of the service socket, logged in as the service.
    BlockingQvcpClient localClient(const std::string& service)
    {
        BlockingQvcpClient c;
        c.connect(localSock);
        c.send("auth", json{{"service", service}});
        auto answer = c.recv();
        if (!answer || answer->getCmd() != "auth_ok")
            throw std::runtime_error("service login refused");
        return c;
    }

    std::string conf() const { return tmp / "quintovale.conf"; }

    std::unique_ptr<netnstest::NetnsLink> link;
    std::unique_ptr<TlsContext> panelTls;
    std::unique_ptr<FakePanel> panel;
    std::string panelSock, localSock, journal;
    Packet hello, sysinfo;
};

// What an unprivileged local user gets for a command line: the client runs
// in a child process that has become that user.
json cliAsUser(const std::string& socket, uid_t uid, gid_t gid, const json& request)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                throw std::runtime_error("cannot become the user");
            BlockingQvcpClient c;
            c.connect(socket);
            c.send("auth", json{{"service", "cli"}});
            auto a = c.recv();
            if (!a || a->getCmd() != "auth_ok")
                throw std::runtime_error("login refused");
            c.send("cli.execute", json(request));
            auto answer = c.recv();
            out = answer ? json{{"cmd", answer->getCmd()}, {"data", dataOf(*answer)}}.dump() : "null";
        } catch (const std::exception& e) {
            out = json{{"error", e.what()}}.dump();
        }
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return json::parse(text, nullptr, false);
}

// Runs fn in a child process that has become the user; its text comes back.
std::string asUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                throw std::runtime_error("cannot become the user");
            out = fn();
        } catch (const std::exception& e) {
            out = std::string("error: ") + e.what();
        }
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

TEST_F(AgentTest, ServiceLoginsAreCheckedByThePeersCredentials)
{
    start();
    TestUser cliUser("qvcli");
    const uid_t uid = cliUser.uid;
    const gid_t gid = cliUser.gid;
    // Refused logins get no answer and leave the connection open and
    // unauthenticated: its next packet is again a login. Each row ends with
    // a cli login, whose "auth_ok" is the first answer the client sees.
    struct Row {
        const char* what;
        json first;
        const char* logged;
        const char* answers;
    } rows[] = {
        {"backup as a user", json{{"service", "backup"}}, "service 'backup' needs to run as root user", "auth_ok"},
        {"policy as a user", json{{"service", "policy"}}, "service 'policy' needs to run as user 'quintovale'",
            "auth_ok"},
        // A handler failure: the library's error answer (before or after the
        // cli login's, both logins run on workers), still no login.
        {"a service name that is no text", json{{"service", 7}}, "type must be string", "auth_ok"},
        {"no service", json{{"name", "cli"}}, "QvcpServiceAuth failed: no service name", "auth_ok"},
        {"unknown service", json{{"service", std::string(5000, 'z')}}, "unknown/unsupported service", "auth_ok"},
    };
    for (const auto& row : rows) {
        std::string seen = asUser(uid, gid, [&] {
            BlockingQvcpClient c;
            c.connect(localSock);
            c.send("auth", json(row.first));
            c.send("auth", json{{"service", "cli"}});
            std::string cmds;
            for (int i = 0; i < 3; ++i) {
                auto a = c.recv();
                cmds += (cmds.empty() ? "" : " ") + (a ? a->getCmd() : std::string("closed"));
                if (!a || a->getCmd() == "auth_ok")
                    break;
            }
            return cmds;
        });
        if (seen.rfind("auth.status ", 0) == 0)
            seen = seen.substr(12);
        EXPECT_EQ(seen, row.answers) << row.what;
        EXPECT_TRUE(waitFor([&] { return readFile(tmp / "quintovale.log").find(row.logged) != std::string::npos; }))
            << row.what;
    }
    EXPECT_FALSE(panel->waitForCmd("QV.backup.connected", nullptr, 0.2));
    EXPECT_FALSE(panel->waitForCmd("QV.policy.connected", nullptr, 0.2));
    // A client's data goes into the log cut short.
    EXPECT_EQ(readFile(tmp / "quintovale.log").find(std::string(100, 'z')), std::string::npos);
}

TEST_F(AgentTest, LogsInAndRunsCommandsThroughTheLuaScripts)
{
    start();
    EXPECT_EQ(hello.data["host_id"], "localhost");
    EXPECT_EQ(hello.data["version"], "3.3.0");
    EXPECT_EQ(hello.data["versionextra"], "17991");
    EXPECT_EQ(hello.data["revision_int"], 30300000000LL);
    // The system information: facts of this host and what the scripts said.
    EXPECT_EQ(sysinfo.data["sysname"], "Linux");
    EXPECT_EQ(sysinfo.data["terminal"], "all");
    EXPECT_TRUE(sysinfo.data["sysconfig"].is_object()) << sysinfo.data.dump();
    EXPECT_TRUE(sysinfo.data["webserver"].is_array());
    EXPECT_TRUE(sysinfo.data.contains("distribution"));
    EXPECT_TRUE(sysinfo.data.contains("cpu_model") || sysinfo.data.contains("cpu_vendor"));
    EXPECT_FALSE(journalOf("QV.quintovale.updateSysconfig").empty());

    json vhost{{"name", "example.org"}, {"server", "apache"}, {"updatestatus", 1}, {"docroot", "/srv/ex"}};
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", vhost, 11));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 11, &answer));
    EXPECT_EQ(answer.data, (json{{"name", "example.org"}, {"server", "apache"}, {"updatestatus", 1}, {"status", true}}));
    auto calls = journalOf("QV.web.configureVHost");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], json::array({vhost}));

    // A mailbox: the SMTP side first, then the POP3/IMAP side.
    json mailbox{{"name", "info"}, {"domain", "example.org"}};
    ASSERT_TRUE(panel->send("QV.mail.add", mailbox, 12));
    ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 12, &answer));
    EXPECT_EQ(answer.data["status"], true);
    auto smtp = journalOf("QV.smtp.addMailbox");
    auto imap = journalOf("QV.popimap.addMailbox");
    ASSERT_EQ(smtp.size(), 1u);
    ASSERT_EQ(imap.size(), 1u);
    EXPECT_EQ(smtp[0]["args"][0], nullptr);
    EXPECT_EQ(smtp[0]["args"][1]["server"], "postfix");
    EXPECT_EQ(imap[0]["args"][1]["server"], "dovecot");

    // A script that reports failure: "status" false with its message, and
    // the IMAP side is not asked.
    ASSERT_TRUE(panel->send("QV.mail.add", json{{"name", "x"}, {"domain", "example.org"}, {"_fail", "false"}}, 13));
    ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 13, &answer));
    EXPECT_EQ(answer.data["status"], false);
    EXPECT_EQ(answer.data["msg"], "QV.smtp.addMailbox: asked to fail");
    EXPECT_EQ(journalOf("QV.popimap.addMailbox").size(), 1u);

    // A request the handler cannot read gets the router's error answer
    // under the request's task id, naming what it lacks.
    ASSERT_TRUE(panel->send("wai.getvars.request", json{{"random", 77}}, 14));
    ASSERT_TRUE(panel->waitForAnswer("wai.getvars.request.status", 14, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_NE(answer.data.value("detail", "").find("repo"), std::string::npos) << answer.data.dump();
}

TEST_F(AgentTest, FailingCommandsAreAnsweredWithTheFieldsThePanelNeeds)
{
    start();
    // A Lua function that returns nothing fails the handler itself: the
    // error answer carries the request's "server" (".configure"), and goes
    // out even for a request without task id.
    ASSERT_TRUE(panel->send("QV.dns.configure", json{{"server", "bind"}, {"_fail", "nothing"}}, 0));
    Packet answer;
    ASSERT_TRUE(panel->waitForCmd("QV.dns.configure.status", &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(answer.data["server"], "bind");
    EXPECT_EQ(answer.data["status"], nullptr);
    // A vhost request without a name: the command fails as a whole.
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", json{{"server", "apache"}}, 21));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 21, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_NE(answer.data["detail"].get<std::string>().find("name"), std::string::npos) << answer.data.dump();
}

// A command whose data is nested far deeper than any document of the panel,
// or holds a NUL byte, is answered as malformed under its task id; the
// agent's client stays logged in on the same connection and goes on with
// the next command. Unbounded, the deep one ended the client on its stack.
TEST_F(AgentTest, ADeepOrNulCommandIsAnsweredAsMalformedAndTheAgentGoesOn)
{
    start();
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    const struct {
        const char* what;
        std::string data;
        const char* detail;
    } cases[] = {
        {"nested 150,000 deep", deep, "nesting deeper than"},
        {"a NUL after a whole object", std::string(R"({"name":"nul.example","server":"apache"})") + '\0' + "{}",
         "a NUL byte"},
    };
    uint32_t task = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++task;
        ASSERT_TRUE(panel->sendRaw("QV.web.vhostConfig", c.data, task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", task, &answer)) << readFile(tmp / "quintovale.log");
        EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
        const std::string detail = answer.data.value("detail", "");
        EXPECT_NE(detail.find("QVCP exception (JSON): "), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    EXPECT_TRUE(journalOf("QV.web.configureVHost").empty());
    json vhost{{"name", "after.example"}, {"server", "apache"}, {"updatestatus", 1}, {"docroot", "/srv/after"}};
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", vhost, 50));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 50, &answer)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(answer.data["status"], true) << answer.data.dump();
    EXPECT_EQ(panel->logins(), 1);
}

// The web server commands echo what the panel finds its record by; a
// revision only after the configuration is in place; the password file is
// never answered; a command without its required members calls nothing.
TEST_F(AgentTest, WebServerCommandsAnswerWhatThePanelFindsItsRecordBy)
{
    start();
    Packet answer;
    ASSERT_TRUE(panel->send("QV.web.configure", json{{"server", "apache"}, {"revision", 7}}, 31));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.configure.status", 31, &answer));
    EXPECT_EQ(answer.data, (json{{"server", "apache"}, {"revision", 7}, {"status", true}}));
    ASSERT_TRUE(panel->send("QV.web.configure", json{{"revision", 8}, {"_fail", "false"}}, 32));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.configure.status", 32, &answer));
    EXPECT_EQ(answer.data, (json{{"server", nullptr}, {"status", false}, {"msg", "QV.web.configure: asked to fail"}}));

    ASSERT_TRUE(panel->send("QV.web.deleteTls", json{{"filename", "shop"}, {"id", 4}}, 33));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.deleteTls.status", 33, &answer));
    EXPECT_EQ(answer.data, (json{{"id", 4}, {"status", true}}));
    EXPECT_EQ(journalOf("QV.web.deleteTls").back()["args"], json({"shop"}));

    ASSERT_TRUE(panel->send("QV.web.addValidation",
        json{{"domain", "a.test"}, {"path", "/var/www/a/htdocs"}, {"filename", "tok"}, {"content", "tok.x"}}, 34));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.addValidation.status", 34, &answer));
    EXPECT_EQ(answer.data,
        (json{{"domain", "a.test"}, {"path", "/var/www/a/htdocs"}, {"filename", "tok"}, {"status", true}}));
    EXPECT_EQ(journalOf("QV.web.addValidation").back()["args"], json({"a.test", "/var/www/a/htdocs", "tok", "tok.x"}));

    // Without the file name, or with a number for a path: no call, only the
    // connection's error answer.
    const size_t deletes = journalOf("QV.web.deleteTls").size();
    ASSERT_TRUE(panel->send("QV.web.deleteTls", json{{"id", 5}}, 35));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.deleteTls.status", 35, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(journalOf("QV.web.deleteTls").size(), deletes);
    ASSERT_TRUE(panel->send("QV.web.delValidation", json{{"domain", "a.test"}, {"path", 5}, {"filename", "t"}}, 36));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.delValidation.status", 36, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_TRUE(journalOf("QV.web.delValidation").empty());

    // The password file: called, never answered (the next command's answer
    // comes first and alone).
    ASSERT_TRUE(panel->send("QV.web.updatePasswd", json{{"cmd", "update"}, {"account", "a"}}, 37));
    ASSERT_TRUE(waitFor([this] { return !journalOf("QV.web.updatePasswd").empty(); }));
    ASSERT_TRUE(panel->send("QV.web.updateSysconfig", json{{"cfgversion", 2}}, 38));
    ASSERT_TRUE(panel->waitForCmd("QV.web.updateSysconfig.status", &answer));
    EXPECT_EQ(answer.data, (json{{"cfgversion", 2}, {"status", true}}));
    EXPECT_FALSE(panel->waitForAnswer("QV.web.updatePasswd.status", 37, &answer, 0));
}

// Named pipes that hold the Lua calls of the stand-in script ("_gate") until
// the test lets them go. Whatever the test did, none stays held: at the end
// every pipe gets a writer that closes, and is removed, so a call that opens
// it later goes through at once.
class Gates {
public:
    Gates(const std::string& dir, int n)
    {
        for (int i = 1; i <= n; ++i) {
            _paths.push_back(dir + "/gate" + std::to_string(i));
            if (mkfifo(_paths.back().c_str(), 0600) != 0)
                throw std::runtime_error("mkfifo failed");
        }
    }
    ~Gates()
    {
        for (const auto& path : _paths) {
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            ::unlink(path.c_str());
            if (fd >= 0)
                ::close(fd);
        }
    }
    Gates(const Gates&) = delete;
    Gates& operator=(const Gates&) = delete;

    const std::string& path(int i) const { return _paths.at(static_cast<size_t>(i - 1)); }

    // Lets the call held at gate i go; false when none came to it in time.
    bool open(int i) const
    {
        int fd = -1;
        // A writer can open the pipe only once the reader is there.
        if (!waitFor([&] { return (fd = ::open(path(i).c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
            return false;
        ::close(fd);
        return true;
    }

private:
    std::vector<std::string> _paths;
};

TEST_F(AgentTest, CommandsWaitInOrderWhileAllWorkersAreBusyAndNoneIsLostWhenSomeRaise)
{
    start();
    Gates gates(tmp.path(), 10);
    auto site = [](uint32_t i) { return "site" + std::to_string(i) + ".example"; };
    auto started = [this, &site](uint32_t i) {
        for (auto& call : journalOf("QV.web.configureVHost"))
            if (call["args"][0]["name"] == site(i))
                return true;
        return false;
    };
    // Ten held calls, each sent once the one before is running: the queue
    // grows to its limit of ten workers, all of them busy.
    for (uint32_t i = 1; i <= 10; ++i) {
        json req{{"name", site(i)}, {"server", "apache"}, {"_gate", gates.path(static_cast<int>(i))}};
        ASSERT_TRUE(panel->send("QV.web.vhostConfig", req, 100 + i));
        ASSERT_TRUE(waitFor([&] { return started(i); })) << i << readFile(tmp / "quintovale.log");
    }
    // Six more wait in the queue; every third raises a Lua error. A command
    // that the event loop answers itself tells when the agent has queued
    // them all (it reads the connection in order).
    for (uint32_t i = 11; i <= 16; ++i) {
        json req{{"name", site(i)}, {"server", "apache"}};
        if (i % 3 == 0)
            req["_fail"] = "raise";
        ASSERT_TRUE(panel->send("QV.web.vhostConfig", req, 100 + i));
    }
    ASSERT_TRUE(panel->send("backup.check", json::object(), 99));
    ASSERT_TRUE(panel->waitForAnswer("backup.check.status", 99));
    EXPECT_EQ(journalOf("QV.web.configureVHost").size(), 10u) << "a job ran beyond the ten workers";

    // One worker comes free: it takes the waiting jobs one after the other,
    // in the order they came, through the ones that raise.
    ASSERT_TRUE(gates.open(1));
    for (uint32_t i : {1u, 11u, 12u, 13u, 14u, 15u, 16u}) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 100 + i, &answer)) << i;
        EXPECT_EQ(answer.data["name"], site(i));
        if (i % 3 == 0) {
            EXPECT_EQ(answer.data["status"], false) << i;
            EXPECT_NE(answer.data["msg"].get<std::string>().find("asked to fail"), std::string::npos);
        } else {
            EXPECT_EQ(answer.data["status"], true) << i;
        }
    }
    std::vector<std::string> order;
    for (auto& call : journalOf("QV.web.configureVHost"))
        order.push_back(call["args"][0]["name"]);
    ASSERT_EQ(order.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 10, order.end()),
        (std::vector<std::string>{site(11), site(12), site(13), site(14), site(15), site(16)}));

    // The held ones finish too, and the workers still take new commands.
    for (int i = 2; i <= 10; ++i)
        ASSERT_TRUE(gates.open(i)) << i;
    for (uint32_t i = 2; i <= 10; ++i)
        ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 100 + i)) << i;
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", json{{"name", "after.example"}}, 200));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 200, &answer));
    EXPECT_EQ(answer.data["status"], true);
}

TEST_F(AgentTest, ManagedServersAgentRunsThePanelsCommandsOverALinkBetweenNamespaces)
{
    try {
        link = std::make_unique<netnstest::NetnsLink>();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no network namespaces on this machine: " << e.what();
    }
    tlstest::Pki ca(tmp, "ca");
    std::string panelCert = ca.issue("panel.example");
    std::string agentCert = ca.issue("web1");
    std::ofstream(tmp / "panel.pem") << readFile(panelCert + ".pem") << readFile(panelCert + ".key");
    std::ofstream(tmp / "agent.pem") << readFile(agentCert + ".pem") << readFile(agentCert + ".key");
    // The stand-in panel listens on its end of the link and takes only
    // agents with a certificate of its CA.
    panelTls = std::make_unique<TlsContext>(TlsContext::SERVER);
    panelTls->alpn({"qvcp/1"});
    panelTls->cert(tmp / "panel.pem");
    panelTls->key(tmp / "panel.pem");
    std::string der = ca.der();
    panelTls->ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    panel.reset();
    netnstest::NetnsLink::inside(link->panelNs(), [this] {
        panel = std::make_unique<FakePanel>(netnstest::NetnsLink::panelAddress, "788", *panelTls);
    });

    start("host_id = web1\nqvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " + ca.certPath() + "\n",
        std::string(netnstest::NetnsLink::panelAddress), netnstest::NetnsLink::in(link->agentNs(), {}));
    EXPECT_EQ(hello.data["host_id"], "web1");
    // The agent's host has nothing but the link (and its loopback).
    EXPECT_EQ(sysinfo.data["interfaces"].size(), 1u) << sysinfo.data["interfaces"].dump();
    EXPECT_TRUE(sysinfo.data["interfaces"].contains("qvagent")) << sysinfo.data["interfaces"].dump();

    json vhost{{"name", "example.org"}, {"server", "apache"}, {"updatestatus", 1}, {"docroot", "/srv/ex"}};
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", vhost, 11));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 11, &answer));
    EXPECT_EQ(answer.data, (json{{"name", "example.org"}, {"server", "apache"}, {"updatestatus", 1}, {"status", true}}));
    auto calls = journalOf("QV.web.configureVHost");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], json::array({vhost}));
    // A failing script and a failing handler are answered the same way
    // across the link.
    ASSERT_TRUE(panel->send("QV.mail.add", json{{"name", "x"}, {"domain", "example.org"}, {"_fail", "false"}}, 12));
    ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 12, &answer));
    EXPECT_EQ(answer.data["status"], false);
    EXPECT_EQ(answer.data["msg"], "QV.smtp.addMailbox: asked to fail");
    ASSERT_TRUE(panel->send("QV.dns.configure", json{{"server", "bind"}, {"_fail", "nothing"}}, 13));
    ASSERT_TRUE(panel->waitForAnswer("QV.dns.configure.status", 13, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(answer.data["server"], "bind");
}

TEST_F(AgentTest, AgentTakesTheServerRoleForALegacyPanel)
{
    // A panel of the older kind opens TLS itself on the agent's connection:
    // the agent's first handshake meets the panel's, and its next try
    // accepts the panel's handshake instead.
    tlstest::Pki ca(tmp, "ca");
    std::string panelCert = ca.issue("panel.example");
    std::string agentCert = ca.issue("web1");
    std::ofstream(tmp / "agent.pem") << readFile(agentCert + ".pem") << readFile(agentCert + ".key");
    int port = freePort();
    const char* script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.check_hostname = False\n"
        "ctx.load_verify_locations(sys.argv[2])\n"
        "ctx.load_cert_chain(sys.argv[3], sys.argv[4])\n"
        "ctx.set_alpn_protocols(['qvcp/1'])\n"
        "srv = socket.socket()\n"
        "srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "srv.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "srv.listen()\n"
        "print('ready', flush=True)\n"
        "for attempt in range(10):\n"
        "    conn, _ = srv.accept()\n"
        "    conn.settimeout(20)\n"
        "    try:\n"
        "        tls = ctx.wrap_socket(conn, server_side=False)\n"
        "        data = b''\n"
        "        while b'revision_int' not in data:\n"
        "            chunk = tls.recv(4096)\n"
        "            if not chunk:\n"
        "                break\n"
        "            data += chunk\n"
        "        print('got', data, flush=True)\n"
        "        break\n"
        "    except (ssl.SSLError, OSError) as e:\n"
        "        print('failed', e, flush=True)\n"
        "        conn.close()\n";
    std::string out = tmp / "legacy.out";
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("python3", "python3", "-c", script, std::to_string(port).c_str(), ca.certPath().c_str(),
            (panelCert + ".pem").c_str(), (panelCert + ".key").c_str(), nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_TRUE(waitFor([&] { return readFile(out).find("ready") != std::string::npos; })) << readFile(out);
    auto conf = writeConfig("server = 127.0.0.1:" + std::to_string(port) +
                            "\nhost_id = web1\nqvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " + ca.certPath() + "\n");
    auto r = qv({"-c", conf});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(waitFor([&] { return readFile(out).find("got ") != std::string::npos; }, 60))
        << readFile(out) << readFile(tmp / "quintovale.log");
    EXPECT_NE(readFile(out).find("\"host_id\":\"web1\""), std::string::npos) << readFile(out);
    EXPECT_NE(readFile(tmp / "quintovale.log").find("Trying to connect in legacy mode..."), std::string::npos);
}

TEST_F(AgentTest, PanelRestartIsFollowedByALoginAndTheQueuedAnswer)
{
    start();
    // The answer is made while the panel is away: it waits in the agent's
    // queue and follows the next login.
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", json{{"name", "slow.example"}, {"_sleep", 1.5}}, 31));
    ASSERT_TRUE(waitFor([this] { return !journalOf("QV.web.configureVHost").empty(); }));
    panel.reset();
    panel = std::make_unique<FakePanel>(panelSock);
    Packet answer;
    ASSERT_TRUE(panel->waitForCmd("AUTH"));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 31, &answer))
        << readFile(tmp / "quintovale.log");
    EXPECT_EQ(answer.data["status"], true);
    // SYSINFO goes first after the login, the waiting answer after it.
    auto all = panel->packets();
    size_t sys = 0, ans = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].cmd == "SYSINFO" && !sys)
            sys = i;
        if (all[i].cmd == "QV.web.vhostConfig.status")
            ans = i;
    }
    EXPECT_LT(sys, ans);
}

// A panel that takes the connection and never answers the login does not
// hold the agent: each unanswered login is closed after its time-out and
// tried again after the back-off. A login answered without a server
// configuration still ends in the agent's report.
TEST_F(AgentTest, AnUnansweredLoginIsTriedAgainAfterItsTimeOut)
{
    setenv("QV_LOGIN_TIMEOUT", "2", 1);
    panel->answerLogins({nullptr, nullptr, json::object()});
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(panel->loginAttempts(), 3);
    EXPECT_EQ(panel->logins(), 1);
    const std::string log = readFile(tmp / "quintovale.log");
    size_t closed = 0;
    for (size_t at = log.find("no answer to the login"); at != std::string::npos;
         at = log.find("no answer to the login", at + 1))
        ++closed;
    EXPECT_EQ(closed, 2u) << log;
    // Logged in, it runs the panel's commands.
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", json{{"name", "late.example"}}, 51));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 51)) << readFile(tmp / "quintovale.log");
}

// On a host that systemd does not run, the panel hears of a watched
// service's state from its init script: at once, after a configuration
// the agent carried out (which starts the daemon), and on the agent's
// report timer for a change nobody told it of. The scripts of the source
// tree, with the service's state kept in a file of the test.
TEST_F(AgentTest, WithoutSystemdAWatchedServicesStateIsToldAfterTheAgentsWorkAndOnItsTimer)
{
    const std::string lua = tmp / "lua-own";
    ::mkdir(lua.c_str(), 0755);
    const std::string state = tmp / "postfix.state";
    std::ofstream(lua + "/quintovale.lua")
        << "dofile([==[" << QV_LUA_SCRIPT << "]==])\n"
        << "local stateFile = [==[" << state << "]==]\n"
        << "QV.service.status = function()\n"
        << "  local f = io.open(stateFile)\n"
        << "  local s = f and f:read('*l') or 'inactive'\n"
        << "  if f then f:close() end\n"
        << "  return true, s\n"
        << "end\n"
        << "QV.smtp.configure = function()\n"
        << "  local f = io.open(stateFile, 'w')\n"
        << "  f:write('active\\n')\n"
        << "  f:close()\n"
        << "  return true\n"
        << "end\n";
    setenv("QV_LUA_PATH", lua.c_str(), 1);
    unsetenv("QV_LUA_JOURNAL");
    // No system bus: no systemd to ask.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + std::string(tmp / "no-bus")).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start());

    auto changeTo = [this](const char* status, double seconds) {
        return panel->waitFor(
            [status](const Packet& p) {
                return p.cmd == "systemd.unit.status.change" && p.data.value("name", "") == "postfix@-" &&
                       p.data.value("status", "") == status;
            },
            nullptr, seconds);
    };
    ASSERT_TRUE(panel->send("systemd.unit.status.monitor", json{{"services", {"postfix@-"}}}));
    ASSERT_TRUE(changeTo("inactive", 30)) << readFile(tmp / "quintovale.log");

    // The configuration starts the daemon: told once it is done, well
    // before the report timer's first minute is up.
    panel->clear();
    ASSERT_TRUE(panel->send("QV.smtp.configure", json{{"server", "postfix"}, {"revision", 3}}, 61));
    Packet done;
    ASSERT_TRUE(panel->waitForAnswer("QV.smtp.configure.status", 61, &done)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(done.data["status"], true) << done.data.dump();
    ASSERT_TRUE(changeTo("active", 40)) << readFile(tmp / "quintovale.log");

    // The daemon stops by itself: the report timer finds it.
    panel->clear();
    std::ofstream(state) << "inactive\n";
    EXPECT_TRUE(changeTo("inactive", 100)) << readFile(tmp / "quintovale.log");
}

TEST_F(AgentTest, KilledAgentIsStartedAgainAndLogsIn)
{
    start();
    int supervisor = pidFromFile();
    auto clients = childrenNamed(supervisor, "client");
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(::kill(clients[0], SIGKILL), 0);
    ASSERT_TRUE(waitFor([this] { return panel->logins() >= 2; }, 30)) << readFile(tmp / "quintovale.log");
    auto again = childrenNamed(supervisor, "client");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], clients[0]);
    // The new agent runs commands as the first did.
    ASSERT_TRUE(waitFor([this] { return panel->send("QV.web.vhostConfig", json{{"name", "re.example"}}, 41); }));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 41));
}

TEST_F(AgentTest, CommandLineClientsAndTheirPrivileges)
{
    start();
    TestUser cliUser("qvcli");
    const uid_t uid = cliUser.uid;
    const gid_t gid = cliUser.gid;

    // Not root: onboarding and a notice to every web client are refused at
    // once with the system's text, and nothing goes to the panel.
    for (const char* cmd : {"onboarding", "notify"}) {
        json r = cliAsUser(localSock, uid, gid, json{{"input", {cmd, "x"}}, {"timeout", 5}});
        ASSERT_TRUE(r.is_object() && r.contains("data")) << r.dump();
        EXPECT_EQ(r["cmd"], "cli.execute.status");
        EXPECT_EQ(r["data"], (json{{"success", false},
                                  {"detail", std::string("Request '") + cmd + "' not allowed for unprivileged users!"}}));
    }
    // Their own commands work for them.
    json r = cliAsUser(localSock, uid, gid, json{{"input", {"test", "a", "b"}}});
    EXPECT_EQ(r["data"], (json{{"success", true}, {"data", "successfully executed: test a b"}}));
    EXPECT_FALSE(panel->waitFor([](const Packet& p) { return p.cmd.rfind("cli.", 0) == 0; }, nullptr, 0.5));
    // A domain query goes to the panel in the user's own name, which the
    // panel judges; its answer reaches the waiting command line.
    const size_t before = panel->count();
    pid_t asker = fork();
    if (asker == 0) {
        json got = cliAsUser(localSock, uid, gid,
            json{{"input", {"domains", "get", "example.org", "more"}}, {"timeout", 20}});
        const json expected{{"success", true}, {"data", {{"success", true}, {"list", {"a"}}}}};
        _exit(got.value("data", json()) == expected ? 0 : 1);
    }
    Packet query;
    ASSERT_TRUE(panel->waitForCmd("cli.domains.get", &query, 20, before));
    EXPECT_EQ(query.data.value("search", ""), "example.org") << query.data.dump();
    EXPECT_EQ(query.data.value("username", ""), cliUser.name);
    EXPECT_EQ(query.data.value("groupname", ""), getgrgid(gid)->gr_name);
    EXPECT_EQ(query.data["data"], json::object());
    ASSERT_TRUE(panel->send("cli.domains.get.status", json{{"success", true}, {"list", {"a"}}}, query.taskId));
    int status = -1;
    ASSERT_EQ(waitpid(asker, &status, 0), asker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client got another answer";

    // Root: forwarded with the identity of the socket's peer, not the
    // packet's; the panel's answer reaches the waiting command line.
    auto cli = localClient("cli");
    cli.send("cli.execute", json{{"input", {"onboarding", "check"}}, {"timeout", 10}, {"username", "mallory"}});
    Packet fwd;
    ASSERT_TRUE(panel->waitForCmd("cli.execute.onboarding", &fwd));
    EXPECT_EQ(fwd.data["username"], "root");
    EXPECT_EQ(fwd.data["data"], (json{{"cmd", "onboarding"}, {"params", {"onboarding", "check"}}}));
    ASSERT_TRUE(panel->send("cli.execute.onboarding.status", json{{"success", true}, {"data", "ok"}}, fwd.taskId));
    auto answer = cli.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getCmd(), "cli.execute.status");
    EXPECT_EQ(dataOf(*answer), (json{{"success", true}, {"data", "ok"}}));

    // A cli session may not speak for another service: no answer, and the
    // next command is answered as usual.
    cli.send("backup.status", json::array());
    cli.send("cli.execute", json{{"input", {"help"}}});
    answer = cli.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getCmd(), "cli.execute.status");
    EXPECT_EQ(dataOf(*answer)["data"],
        "Quintovale Commands:\ndomains \t a series of commands to manage your domains\nlist.test \t prints back a "
        "list of received command parameters\nnotify <msg> \t Notifies all connected web clients with <message>\n"
        "table.test \t prints a sample table\ntest \t prints back the input params as a single line string\n");
    EXPECT_NE(readFile(tmp / "quintovale.log").find("QVCP command 'backup.status' not allowed for service 'cli'"),
        std::string::npos);

    // The agent's own answers.
    const std::string domainsUsage = "\n\nUsage: domains [list|get <domainname>]\n  list \t\t list all domains that "
                                     "belong to you\n  get <domainname> \t list details for domains matching "
                                     "<domainname>\n";
    const struct {
        const char* name;
        json input;
        json answer;
    } own[] = {
        {"test echoes every word", {"test", "a"}, {{"success", true}, {"data", "successfully executed: test a"}}},
        {"list.test lists every word", {"list.test", "1", "2"}, {{"success", true}, {"data", {"list.test", "1", "2"}}}},
        {"table.test", {"table.test", "x"},
         {{"success", true},
          {"data",
           {{"header", {"test", "test2", "test3"}},
            {"items",
             {{"foooobar1", "barrfoo1", "blafasssdael1"},
              {"foooooooobar2", "barfoo2", "blafaaaaaaaaaaaaasel2"},
              {"foo3", "barf3", "bla3"}}}}}}},
        {"help of a command with usage", {"help", "table.test"},
         {{"success", true},
          {"data", "table.test \t This command prints a formated table with some ascii art and this is its detailed "
                   "helptext!\n"}}},
        {"domains without an operation", {"domains"},
         {{"success", false}, {"detail", "Only the operations list and get are allowed" + domainsUsage}}},
        {"domains with another operation", {"domains", "remove"},
         {{"success", false}, {"detail", "Only the operations list and get are allowed" + domainsUsage}}},
        {"domains get without a name", {"domains", "get"},
         {{"success", false}, {"detail", "Missing parameter for operation domains get <domainname>" + domainsUsage}}},
        {"notify without a text", {"notify"},
         {{"success", false}, {"detail", "an error occured while executing see log for details"}}},
    };
    for (const auto& c : own) {
        SCOPED_TRACE(c.name);
        cli.send("cli.execute", json{{"input", c.input}, {"timeout", 5}});
        answer = cli.recv();
        ASSERT_TRUE(answer);
        EXPECT_EQ(dataOf(*answer), c.answer);
    }
    // Root's notice goes to the panel as "cli.notify", and the command line
    // learns what the panel made of it, a refusal too.
    for (const json& verdict : {json{{"success", true}, {"data", "notified all clients!"}},
             json{{"success", false}, {"detail", "The notice is longer than 1000 characters."}}}) {
        const size_t seen = panel->count();
        cli.send("cli.execute", json{{"input", {"notify", "maintenance at noon"}}, {"timeout", 20}});
        Packet notice;
        ASSERT_TRUE(panel->waitForCmd("cli.notify", &notice, 20, seen));
        EXPECT_EQ(notice.data["data"], (json{{"msg", "maintenance at noon"}}));
        EXPECT_EQ(notice.data["username"], "root");
        ASSERT_TRUE(panel->send("cli.notify.status", verdict, notice.taskId));
        answer = cli.recv();
        ASSERT_TRUE(answer);
        EXPECT_EQ(dataOf(*answer), verdict);
    }
    // The hello names the agent's kind and version, whatever it carries.
    cli.send("cli.helo", json{{"anything", 1}});
    answer = cli.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getCmd(), "cli.helo.status");
    EXPECT_EQ(dataOf(*answer), (json{{"type", "server"}, {"version", "3.3.0"}}));
}

TEST_F(AgentTest, WaitingCommandLineWhoseClientLeftIsDropped)
{
    start();
    {
        auto cli = localClient("cli");
        cli.send("cli.execute", json{{"input", {"onboarding", "check"}}, {"timeout", 30}});
        ASSERT_TRUE(panel->waitForCmd("cli.execute.onboarding"));
    }
    Packet fwd;
    ASSERT_TRUE(panel->waitForCmd("cli.execute.onboarding", &fwd));
    // The client is gone; the panel's late answer is only logged and the
    // agent goes on serving.
    ASSERT_TRUE(waitFor([this, &fwd] {
        panel->send("cli.execute.onboarding.status", json{{"success", true}}, fwd.taskId);
        return readFile(tmp / "quintovale.log").find("TaskId for async cli answer not found") != std::string::npos;
    }));
    auto cli = localClient("cli");
    cli.send("cli.execute", json{{"input", {"list.test", "1"}}});
    auto answer = cli.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(dataOf(*answer), (json{{"success", true}, {"data", {"list.test", "1"}}}));
}

TEST_F(AgentTest, BackupServiceRelaysBothWays)
{
    start();
    auto backup = localClient("backup");
    ASSERT_TRUE(panel->waitForCmd("QV.backup.connected"));
    ASSERT_TRUE(panel->send("backup.list", json{{"storage", 3}}, 51));
    auto relayed = backup.recv();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->getCmd(), "backup.list");
    EXPECT_EQ(relayed->getTaskId(), 51u);
    EXPECT_EQ(dataOf(*relayed), (json{{"storage", 3}}));
    QvcpPacket status("backup.list.status", json{{"success", true}, {"list", json::array()}});
    status.setTaskId(51);
    backup.send(status);
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("backup.list.status", 51, &answer));
    EXPECT_EQ(answer.data["success"], true);

    // A second backup connection replaces the first.
    auto second = localClient("backup");
    EXPECT_FALSE(backup.recv()) << "the older connection stays open";
    ASSERT_TRUE(panel->send("backup.init", json::object(), 52));
    auto init = second.recv();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getCmd(), "backup.init");

    size_t before = panel->count();
    { BlockingQvcpClient gone = std::move(second); }
    ASSERT_TRUE(panel->waitForCmd("QV.backup.disconnected", nullptr, 20, before));
    // A relay while no backup service is there answers 503.
    ASSERT_TRUE(panel->send("backup.check", json::object(), 53));
    ASSERT_TRUE(panel->waitForAnswer("backup.check.status", 53, &answer));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_NE(answer.data["detail"].get<std::string>().find("Cannot send message to service backup (not connected)"),
        std::string::npos);
}

TEST_F(AgentTest, BackupDaemonServesTheBackupService)
{
    start();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = ::open((tmp / "qvbackup.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(QV_BACKUP, QV_BACKUP, "-f", "-d", "-l", localSock.c_str(), "-p", (tmp / "qvbackup.pid").c_str(), "-r",
            (tmp / "qvbackup-run").c_str(), "-L", (tmp / "qvbackup.log").c_str(), nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } stop{pid};
    ASSERT_TRUE(panel->waitForCmd("QV.backup.connected")) << readFile(tmp / "qvbackup.out");

    // The panel's command reaches the daemon and its answer comes back
    // with the panel's task id.
    ASSERT_TRUE(panel->send("backup.check", json{{"storage", 3}}, 71));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("backup.check.status", 71, &answer)) << readFile(tmp / "qvbackup.out");
    EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
    EXPECT_EQ(answer.data["detail"], "backup.check is not supported by this backup daemon") << answer.data.dump();

    // The daemon's end is the service's end.
    size_t before = panel->count();
    ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    stop.pid = 0;
    ASSERT_TRUE(panel->waitForCmd("QV.backup.disconnected", nullptr, 20, before));
}

// The backup service's set-up through the real main script answers true
// only while the backup daemon is logged in to the agent, and says why
// not otherwise: every backup command of the panel goes through it.
TEST_F(AgentTest, BackupInstallAnswersWhetherTheBackupDaemonIsLoggedIn)
{
    unsetenv("QV_LUA_JOURNAL");
    const std::string script = QV_LUA_SCRIPT;
    setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
    mkdir((tmp / "root").c_str(), 0755);
    setenv("QV_LUA_ROOT", (tmp / "root").c_str(), 1);
    start();
    uint32_t task = 90;
    auto install = [&] {
        Packet answer;
        const uint32_t id = ++task;
        EXPECT_TRUE(panel->send("QV.backup.install", json(), id));
        EXPECT_TRUE(panel->waitForAnswer("QV.backup.install.status", id, &answer)) << readFile(tmp / "quintovale.log");
        return answer.data;
    };
    json away = install();
    EXPECT_EQ(away["status"], false) << away.dump();
    EXPECT_NE(away.value("msg", "").find("qvbackup is not connected"), std::string::npos) << away.dump();

    Qvbackup daemon;
    startQvbackup(daemon);
    ASSERT_TRUE(panel->waitForCmd("QV.backup.connected")) << readFile(tmp / "qvbackup.out");
    json there = install();
    EXPECT_EQ(there["status"], true) << there.dump();
    EXPECT_FALSE(there.contains("msg")) << there.dump();

    size_t before = panel->count();
    daemon.stop();
    ASSERT_TRUE(panel->waitForCmd("QV.backup.disconnected", nullptr, 20, before));
    EXPECT_EQ(install()["status"], false);
}

TEST_F(AgentTest, PolicyDaemonLogsInAndItsStatusReachesThePanel)
{
    start();
    uid_t uid = ensureUser("quintovale");
    gid_t gid = getpwnam("quintovale")->pw_gid;
    std::string dir = tmp / "policyd";
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    std::ofstream(tmp / "qvpolicyd.conf")
        << "pid_file = " << dir << "/qvpolicyd.pid\nlog_file = " << dir << "/qvpolicyd.log\nlog_level = debug\n"
        << "user = quintovale\ngroup = quintovale\nlibrary_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
        << "db_driver = sqlite\ndb_name = " << dir << "/policy.db\ndb_options = create\n"
        << "qvcp_local = socket:" << localSock << "\nsock_addr = socket:" << dir << "/policy.sock\n"
        << "sock_owner = root\nsock_group = root\nlookup_sock_addr = socket:" << dir << "/lookup.sock\n"
        << "lookup_sock_owner = root\nlookup_sock_group = root\n";
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = ::open((tmp / "qvpolicyd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(QV_POLICYD, QV_POLICYD, "-d", "-f", (tmp / "qvpolicyd.conf").c_str(), nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_TRUE(panel->waitForCmd("QV.policy.connected"))
        << readFile(dir + "/qvpolicyd.log") << readFile(tmp / "qvpolicyd.out");

    // The panel's limit command goes through, its answer comes back; the
    // relay keeps no task id either way.
    ASSERT_TRUE(panel->send("policy.set", json{{"mail", "a@example.org"}, {"interval1", 60}, {"limit1", 1}}, 61));
    Packet answer;
    ASSERT_TRUE(panel->waitForCmd("policy.set.status", &answer));
    EXPECT_EQ(answer.taskId, 0u);
    EXPECT_EQ(answer.data["success"], true);
    EXPECT_EQ(answer.data["mail"], "a@example.org");

    // The second mail is over the limit: the daemon's own status reaches
    // the panel.
    std::string request = "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
                          "client_address=192.0.2.1\nclient_name=client.example.org\nsender=a@example.org\n"
                          "recipient=someone@example.org\nsasl_method=PLAIN\nsasl_username=a@example.org\n\n";
    auto r = run({"python3", "-c",
        "import socket,sys\nfor i in range(2):\n s=socket.socket(socket.AF_UNIX)\n s.connect(sys.argv[1])\n"
        " s.sendall(sys.argv[2].encode())\n print(s.recv(4096).decode())",
        dir + "/policy.sock", request});
    EXPECT_NE(r.out.find("REJECT"), std::string::npos) << r.out;
    ASSERT_TRUE(panel->waitForCmd("policy.status", &answer)) << readFile(dir + "/qvpolicyd.log");
    EXPECT_EQ(answer.data["mail"], "a@example.org");
    EXPECT_EQ(answer.data["blockedStatus"], true);

    // Only the system user may be the policy service.
    BlockingQvcpClient root;
    root.connect(localSock);
    root.send("auth", json{{"service", "policy"}});
    root.send("auth", json{{"service", "cli"}});
    auto a = root.recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getCmd(), "auth_ok");
    // Both logins run on workers: the refusal may be logged after the
    // other's answer went out.
    EXPECT_TRUE(waitFor([this] {
        return readFile(tmp / "quintovale.log")
                   .find("QvcpServiceAuth failed: service 'policy' needs to run as user 'quintovale'") !=
               std::string::npos;
    }));
}

} // namespace

namespace {

TEST_F(AgentTest, LogsInToThePanelBesideIt)
{
    // No `server` setting: the agent reaches the panel of its own service
    // on the internal socket.
    auto r = qv({"-c", writeConfig()});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(waitFor([this] {
        std::string log = readFile(tmp / "quintovale.log");
        return log.find("QVCP authentication successful") != std::string::npos &&
               log.find("Got 'SYSINFO'") != std::string::npos;
    })) << readFile(tmp / "quintovale.log");
    // The local service socket is open for the command line.
    auto cli = localClient("cli");
    cli.send("cli.execute", json{{"input", {"test", "up"}}});
    auto answer = cli.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(dataOf(*answer), (json{{"success", true}, {"data", "successfully executed: test up"}}));
}

} // namespace
