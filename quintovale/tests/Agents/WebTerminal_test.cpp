// Web terminals through the running program: a browser's WebSocket with a
// real session asks for a terminal; either an agent peer shows what the
// panel asks of an agent, or the panel host's own agent opens the transfer
// connection and runs qvterm on a pseudo terminal.

#include "AgentServiceFixture.h"
#include "server/Objects/Core/Permissions.h"
#include "TestUser.h"

#include <nlohmann/json.hpp>

#include <dirent.h>

namespace webterminal_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const char kPassword[] = "a long test password";

class WebTerminal : public AgentService {
protected:
    void SetUp() override
    {
        AgentService::SetUp();
        extraConfig = std::string("libexec_path = ") + QVTERM_DIR + "\n";
    }

    void setAdminPassword()
    {
        auto r = run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // A right of the administrator's customer, on an object when given.
    void grant(Permissions::Pair right, int objectType = 0, uint64_t objectId = 0)
    {
        const std::string module = std::to_string(right.module()), permission = std::to_string(right.permission());
        if (objectType == 0)
            sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, " +
                module + ", " + permission + ", 0)");
        else
            sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (1, " + module + ", " + permission +
                ", " + std::to_string(objectType) + ", " + std::to_string(objectId) + ", 0)");
    }

    uint64_t server(const std::string& hostId)
    {
        if (query("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID='" + hostId + "'") == "0\n")
            sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('" + hostId + "', 1)");
        return std::stoull("0" + query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "'"));
    }

    // A contract with its web space on the server and its system user;
    // shell 3 is the web terminal's shell access.
    void contract(uint64_t id, const std::string& name, uint64_t serverId, const std::string& login,
        const std::string& shell, const std::string& path = "")
    {
        sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_PATH, "
            "HC_GROUPNAME, HC_SHELLACCESS) VALUES (" + std::to_string(id) + ", 1, '" + name + "', " +
            std::to_string(serverId) + ", " + std::to_string(serverId) + ", '" +
            (path.empty() ? "/var/www/" + name : path) + "', '" + name + "', " + shell + ")");
        sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (" + std::to_string(id) + ", '" + login +
            "', 0)");
    }

    static std::string startMsg(const std::string& name, const std::string& context, const std::string& target)
    {
        return json{{"cmd", "/term/" + name + "/new"}, {"data", {{"context", context}, {"name", target}}}}.dump();
    }

    static std::string refusal(const std::string& name, const std::string& detail)
    {
        return json{{"cmd", "/term/" + name + "/new/response"}, {"data", {{"detail", detail}, {"success", false}}}}
            .dump();
    }

    // Everything a terminal showed the browser so far, decoded.
    static std::string screen(const std::string& wsOutput, const std::string& prefix)
    {
        std::string shown;
        std::istringstream lines(wsOutput);
        std::string line;
        while (std::getline(lines, line)) {
            json m = json::parse(line, nullptr, false);
            if (!m.is_object() || m.value("cmd", "") != prefix + "output")
                continue;
            for (const auto& b : m["data"])
                shown += static_cast<char>(b.get<int>());
        }
        return shown;
    }

    bool shows(LiveChild& ws, const std::string& prefix, const std::string& text, size_t from = 0)
    {
        return waitFor([&] { return screen(ws.output(), prefix).find(text, from) != std::string::npos; }, 30);
    }

    // The panel server process: the supervisor's child that is not root's
    // (the agent stays root to switch users).
    int panelPid()
    {
        DIR* proc = opendir("/proc");
        int found = -1;
        while (dirent* e = readdir(proc)) {
            int pid = atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
            if (status.find("\nPPid:\t" + std::to_string(sup) + "\n") == std::string::npos)
                continue;
            if (status.find("\nUid:\t0\t") == std::string::npos)
                found = pid;
        }
        closedir(proc);
        return found;
    }

    static long peakKb(int pid)
    {
        std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }
};

} // namespace

// The web-space terminal needs what running a command in the web space
// needs: the right (2, 5) with create and that right on the contract; and
// the contract's web terminal shell access (which the right (2, 17) on it
// keeps). A server terminal needs (3, 2) and (3, 3) on the server.
TEST_F(WebTerminal, StartsOnlyWithTheRightsAndForwardsTheAgentsRefusal)
{
    start();
    setAdminPassword();
    const uint64_t web1 = server("web1");
    const uint64_t web2 = server("web2");
    contract(100, "web100", web1, "u100", "3");
    contract(101, "web101", web1, "u101", "3");
    contract(102, "web102", web1, "u102", "NULL");
    contract(103, "web103", web1, "www-data", "3");
    contract(104, "web104", web2, "u104", "3");
    // Every contract is the administrator's to see (2, 0); no right to run
    // commands in any yet.
    for (int id : {100, 101, 102, 103, 104})
        grant(Rights::HOSTING_CONTRACT, 1, id);
    auto agent1 = agent("web1");

    Login admin = login("admin", kPassword);
    auto ws = websocket(admin);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();
    ws->write(startMsg("webspace-web100", "webspace", "web100"));
    EXPECT_TRUE(ws->waitFor(refusal("webspace-web100", "Not authorised for this operation"))) << ws->output();
    // The administrator's global server rights pass the first check; the
    // server's own (3, 3) is still missing.
    ws->write(startMsg("server-web1", "server", "web1"));
    EXPECT_TRUE(ws->waitFor(refusal("server-web1", "Object not found or not authorised for it"))) << ws->output();

    // Running commands (2, 5) on all but web101, and the web terminal (2,
    // 17) wherever the contract offers it.
    for (int id : {100, 102, 103, 104}) {
        grant(Rights::HOSTING_FTP, 1, id);
        grant(Rights::HOSTING_WEBSHELL, 1, id);
    }
    admin = login("admin", kPassword);
    ws = websocket(admin);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output();
    size_t from = logSize();
    struct Case {
        const char* what;
        std::string name, context, target, detail, logText;
    } cases[] = {
        {"no right on the contract", "webspace-web101", "webspace", "web101", "Object not found or not authorised for it",
            "Not permitted for web terminal to account 'web101'"},
        {"no web terminal shell access", "webspace-web102", "webspace", "web102",
            "Object not found or not authorised for it", "Not permitted for web terminal to account 'web102'"},
        {"a service user", "webspace-web103", "webspace", "web103", "Invalid user name", "Invalid user name"},
        {"an unknown context", "server-web1", "cluster", "web1", "Unknown context.", "Web terminal: unknown context: cluster"},
        {"an agent that is not connected", "webspace-web104", "webspace", "web104", "Server not connected", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ws->write(startMsg(c.name, c.context, c.target));
        EXPECT_TRUE(ws->waitFor(refusal(c.name, c.detail))) << ws->output();
        if (!c.logText.empty()) {
            EXPECT_TRUE(logLine({c.logText}, from));
        }
    }

    // Allowed: the agent is asked, as the web space's user, with the
    // browser's address. The route's name only labels the terminal.
    // One after the other, so that the agent's packets come in this order.
    ws->write(startMsg("webspace-web100", "webspace", "web100"));
    ASSERT_TRUE(agent1->waitFor("webterm.start ")) << agent1->output();
    ws->write(startMsg("server-a", "webspace", "web100"));
    ASSERT_TRUE(waitFor([&] {
        std::string o = agent1->output();
        size_t first = o.find("webterm.start ");
        return first != std::string::npos && o.find("webterm.start ", first + 1) != std::string::npos;
    })) << agent1->output();
    std::vector<std::pair<json, uint32_t>> starts;
    {
        std::istringstream lines(agent1->output());
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("webterm.start ", 0) == 0) {
                size_t task = line.rfind(" task=");
                ASSERT_NE(task, std::string::npos) << line;
                starts.emplace_back(json::parse(line.substr(14, task - 14)),
                    static_cast<uint32_t>(std::stoul(line.substr(task + 6))));
            }
    }
    ASSERT_EQ(starts.size(), 2u) << agent1->output();
    for (auto& [data, task] : starts) {
        EXPECT_NE(task, 0u);
        EXPECT_TRUE(data["random"].is_number_unsigned()) << data.dump();
        data.erase("random");
        EXPECT_EQ(data, (json{{"action", "shell"}, {"readOnly", false}, {"remoteIp", "127.0.0.1"}, {"user", "u100"}}));
    }
    EXPECT_NE(starts[0].second, starts[1].second);

    // The agent's refusal reaches the browser under the terminal's name; its
    // success is not forwarded.
    const std::string refusedByAgent = R"({"detail":"Terminal not allowed by server configuration","success":false})";
    // Which start is which: the answers go by task id.
    agent1->write("webterm.start.status {\"success\":true} task=" + std::to_string(starts[0].second));
    agent1->write("webterm.start.status " + refusedByAgent + " task=" + std::to_string(starts[1].second));
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-a/new/response","data":)" + refusedByAgent + "}"))
        << ws->output();
    EXPECT_EQ(ws->output().find("/term/webspace-web100/new/response\",\"data\":{\"success\":true"), std::string::npos);
    // Both tasks are gone: another answer finds neither.
    from = logSize();
    agent1->write("webterm.start.status " + refusedByAgent + " task=" + std::to_string(starts[1].second));
    EXPECT_TRUE(logLine({"Qvcp-Task not found: " + std::to_string(starts[1].second)}, from)) << log().substr(from);

    // A name only the first alternative's prefix matches is refused; the
    // ungrouped pattern let anything follow a "server-" name.
    from = logSize();
    auto hostile = websocket(admin);
    ASSERT_TRUE(hostile->waitFor("open qvws1"));
    hostile->write(startMsg("server-web1\\\"x", "server", "web1"));
    EXPECT_TRUE(logLine({"WebSocket message refused"}, from)) << log().substr(from);
    EXPECT_EQ(hostile->output().find("/new/response"), std::string::npos) << hostile->output();

    // Input, resize and close of a terminal that does not exist fail.
    from = logSize();
    ws->write(R"({"cmd":"/term/server-web1/7/input","data":"ls\n"})");
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-web1/7/input","data":{"detail":"Terminal not found","success":false}})"))
        << ws->output();
    stop();
}

// A terminal on the panel host's own agent: qvterm runs root's shell on a
// pseudo terminal, typed input runs, the window size reaches the terminal,
// and a second terminal on the same WebSocket gets its own id and outlives
// the first.
TEST_F(WebTerminal, ATerminalOnThePanelHostRunsAShell)
{
    start();
    setAdminPassword();
    const uint64_t local = server("localhost");
    grant(Rights::SERVER_TERMINAL);
    grant(Rights::SERVER_USE, 2, local);
    Login admin = login("admin", kPassword);
    auto ws = websocket(admin);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();

    ws->write(startMsg("server-localhost", "server", "localhost"));
    ASSERT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/new/response","data":{"id":"0","success":true}})"))
        << ws->output() << log();
    const std::string first = "/term/server-localhost/0/";
    ws->write(R"({"cmd":"/term/server-localhost/0/input","data":"echo h$((1))i\n"})");
    EXPECT_TRUE(shows(*ws, first, "h1i")) << screen(ws->output(), first);

    // Input as byte values; the window: the resize travels beside the
    // stream, so the size is asked until it shows.
    ws->write(R"({"cmd":"/term/server-localhost/0/resize","data":{"cols":120,"rows":40}})");
    EXPECT_TRUE(waitFor(
        [&] {
            // "stty size" as bytes
            ws->write(R"({"cmd":"/term/server-localhost/0/input","data":[115,116,116,121,32,115,105,122,101,10]})");
            return shows(*ws, first, "40 120\r\n");
        },
        30))
        << screen(ws->output(), first);

    // A second terminal of the same name gets id 1; closing the first by
    // the shell's exit tells the browser and leaves the second running.
    ws->write(startMsg("server-localhost", "server", "localhost"));
    ASSERT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/new/response","data":{"id":"1","success":true}})"))
        << ws->output();
    ws->write(R"({"cmd":"/term/server-localhost/0/input","data":"exit 0\n"})");
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/0/closed","data":null})")) << ws->output();
    EXPECT_TRUE(logLine({"Terminal exited with return code: 0"})) << log();
    EXPECT_TRUE(logLine({"Closing transfer connection"})) << log();
    const std::string second = "/term/server-localhost/1/";
    ws->write(R"({"cmd":"/term/server-localhost/1/input","data":"echo still $((2+3))\n"})");
    EXPECT_TRUE(shows(*ws, second, "still 5")) << screen(ws->output(), second) << log();
    // Byte values outside a byte are refused whole, before any cast: -1.5
    // was the byte 255, 1e300 undefined.
    for (const char* bytes : {"[104,-1.5]", "[1e300]", "[256]", "[-1]", "[104.5]", "[18446744073709551615]",
             R"([104,"i"])", "[104,null]"}) {
        SCOPED_TRACE(bytes);
        const size_t at = ws->output().size();
        ws->write(std::string(R"({"cmd":"/term/server-localhost/1/input","data":)") + bytes + "}");
        EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/1/input","data":{"detail":"terminal input holds )"
                                R"(something that is not a byte","success":false}})", at))
            << ws->output().substr(at);
    }
    // "echo $((6*7))" as bytes still runs.
    ws->write(R"({"cmd":"/term/server-localhost/1/input","data":[101,99,104,111,32,36,40,40,54,42,55,41,41,10]})");
    EXPECT_TRUE(shows(*ws, second, "42")) << screen(ws->output(), second);
    // A third gets a new id, not the closed one's.
    ws->write(startMsg("server-localhost", "server", "localhost"));
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/new/response","data":{"id":"2","success":true}})"))
        << ws->output();
    // Input for the closed terminal reaches no other.
    ws->write(R"({"cmd":"/term/server-localhost/0/input","data":"echo wrong\n"})");
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/server-localhost/0/input","data":{"detail":"Terminal not found","success":false}})"))
        << ws->output();

    // The browser closes the second: no closed message for it, and the
    // agent hangs up on its shell.
    auto hangUps = [&] {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find("Sending SIGHUP to running child process"); at != std::string::npos;
             at = l.find("Sending SIGHUP to running child process", at + 1))
            ++n;
        return n;
    };
    ws->write(R"({"cmd":"/term/server-localhost/1/close"})");
    EXPECT_TRUE(waitFor([&] { return hangUps() >= 1; }, 30)) << log();
    ws->closeInput();
    EXPECT_TRUE(ws->waitFor("closed")) << ws->output();
    EXPECT_EQ(ws->output().find("/term/server-localhost/1/closed"), std::string::npos) << ws->output();
    // The WebSocket's close ended the third as well.
    EXPECT_TRUE(waitFor([&] { return hangUps() >= 2; }, 30)) << log();
    stop();
}

// A web-space terminal on the panel host's own agent runs the shell of the
// web space's system user, never root's: it names the user and cannot read
// a file only root may read.
TEST_F(WebTerminal, AWebSpaceTerminalRunsAsTheWebSpacesUser)
{
    const std::string home = tmp / "home-user";
    TestUser user("qvwt", home);
    ASSERT_EQ(mkdir(home.c_str(), 0750), 0);
    ASSERT_EQ(chown(home.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(run({"usermod", "-s", "/bin/sh", user.name}).status, 0);
    const std::string secret = tmp / "root-only";
    std::ofstream(secret) << "root's own\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    start();
    setAdminPassword();
    const uint64_t local = server("localhost");
    contract(200, "web200", local, user.name, "3", home);
    for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_FTP, Rights::HOSTING_WEBSHELL})
        grant(right, 1, 200);
    Login admin = login("admin", kPassword);
    auto ws = websocket(admin);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();
    ws->write(startMsg("webspace-web200", "webspace", "web200"));
    ASSERT_TRUE(ws->waitFor(R"({"cmd":"/term/webspace-web200/new/response","data":{"id":"0","success":true}})"))
        << ws->output() << log();
    const std::string prefix = "/term/webspace-web200/0/";
    ws->write(json{{"cmd", prefix + "input"}, {"data", "echo \"[$(id -un)]\"; cat " + secret + "; echo done-$((1+1))\n"}}.dump());
    ASSERT_TRUE(shows(*ws, prefix, "done-2")) << screen(ws->output(), prefix) << log();
    const std::string shown = screen(ws->output(), prefix);
    EXPECT_NE(shown.find("[" + user.name + "]\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(secret + ": Permission denied"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("root's own"), std::string::npos) << shown;
    ws->write(json{{"cmd", prefix + "input"}, {"data", "exit 0\n"}}.dump());
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/term/webspace-web200/0/closed","data":null})")) << ws->output();
    stop();
}

// 10 MB of terminal output to a browser that reads slowly arrive whole: the
// relay pauses while the WebSocket's queue is full and resumes when it
// drains, and the panel's memory does not grow with the output.
TEST_F(WebTerminal, TenMegabytesThroughASlowReaderNeitherStallNorGrowMemory)
{
    start();
    setAdminPassword();
    const uint64_t local = server("localhost");
    grant(Rights::SERVER_TERMINAL);
    grant(Rights::SERVER_USE, 2, local);
    Login admin = login("admin", kPassword);
    const int panel = panelPid();
    ASSERT_GT(panel, 0);
    const long before = peakKb(panel);
    const long bytes = 10 * 1000 * 1000;
    auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/ws_terminal_flood.py",
        "wss://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/app/ws?id=" + admin.id, admin.cookie,
        "server-localhost", "server", "localhost", std::to_string(bytes)});
    json result = json::parse(r.out.substr(r.out.rfind('{')), nullptr, false);
    ASSERT_TRUE(result.is_object()) << r.out << log();
    EXPECT_EQ(result.value("done", false), true) << r.out;
    EXPECT_GE(result.value("x", 0L), bytes) << r.out;
    EXPECT_LT(result.value("x", 0L), bytes + 200) << r.out;
    // Unpaused, the output would wait in the panel as JSON, four bytes per
    // letter: 40 MB.
    const long after = peakKb(panel);
    if (servicetest::kMemoryBoundsHold) {
        EXPECT_LT(after - before, 24 * 1024) << before << " kB before, " << after << " kB after";
    }
    stop();
}

} // namespace webterminal_test
