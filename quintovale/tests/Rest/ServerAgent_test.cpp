// What a managed server's agent answers for an API client: the running
// program as root with the panel host's own agent (its real process list)
// and the agent stand-in of a managed server, fed its answers by the test,
// for the failed, malformed, misaddressed, late and missing answers.

#include "RestAgentService.h"

#include <cstdlib>
#include <sstream>

#include <sys/statvfs.h>

namespace {

using namespace servicetest;
using nlohmann::json;

class ServerAgentApi : public RestAgentService {
protected:
    void TearDown() override
    {
        if (pidFromFile() > 0 && alive(pidFromFile()))
            stop();
        AgentService::TearDown();
    }

    // A managed server in the database (unless it is there) and the
    // administrator's right on it.
    void allowServer(const std::string& hostId)
    {
        if (query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "'").empty())
            sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES ('" + hostId + "', '" + hostId +
                "', 1)");
        std::string id = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "'");
        id.erase(id.find_last_not_of("\r\n") + 1);
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
            "CP_NEG) VALUES (1, 3, 3, 2, " + id + ", 0)");
    }

    // The task id of the nth (from 1) process-list command the agent
    // stand-in received; 0 when none came.
    static uint32_t taskOf(LiveChild& agent, size_t nth)
    {
        uint32_t task = 0;
        waitFor(
            [&] {
                const std::string out = agent.output();
                size_t at = std::string::npos;
                for (size_t i = 0, from = 0; i < nth; ++i, from = at + 1) {
                    at = out.find("\nproclist.get {}", from);
                    if (at == std::string::npos)
                        return false;
                }
                const size_t end = out.find('\n', at + 1);
                if (end == std::string::npos)
                    return false;
                const size_t t = out.find(" task=", at);
                if (t == std::string::npos || t > end)
                    return false;
                task = static_cast<uint32_t>(std::stoul(out.substr(t + 6, end - t - 6)));
                return true;
            },
            60);
        return task;
    }

    // The task id of the first command the agent stand-in received as the
    // exact line "<cmd> <data>"; 0 when none came.
    static uint32_t taskOfLine(LiveChild& agent, const std::string& line)
    {
        uint32_t task = 0;
        waitFor(
            [&] {
                const std::string out = agent.output();
                const size_t at = out.find("\n" + line + " task=");
                if (at == std::string::npos)
                    return false;
                const size_t t = at + line.size() + 7;
                task = static_cast<uint32_t>(std::stoul(out.substr(t, out.find('\n', t) - t)));
                return true;
            },
            60);
        return task;
    }

    static std::string answerLine(const json& data, uint32_t task)
    {
        return "proclist.get.status " + data.dump() + " task=" + std::to_string(task);
    }
};

// The panel host's own agent lists its processes: the client gets the
// agent's document as it is, compact or indented by two with nice=1.
TEST_F(ServerAgentApi, TheProcessListComesFromTheServersAgent)
{
    start();
    addKey();
    allowServer("localhost");

    json r = api("GET", "/servers/localhost/processes");
    ASSERT_EQ(r["status"], 200) << r.dump() << log();
    EXPECT_EQ(r["contentType"], "application/json");
    ASSERT_TRUE(r["body"].is_object()) << r.dump();
    EXPECT_EQ(r["body"]["success"], true);
    ASSERT_TRUE(r["body"]["data"].is_array()) << r.dump();
    // The supervisor of the service is one of them.
    bool found = false;
    for (const auto& p : r["body"]["data"])
        found = found || (p.is_object() && p.value("pid", 0) == sup);
    EXPECT_TRUE(found) << sup;
    // The answer is the agent's own: nothing of the panel's envelope added.
    EXPECT_EQ(r["text"].get<std::string>().find('\n'), std::string::npos);

    json nice = api("GET", "/servers/localhost/processes?nice=1");
    ASSERT_EQ(nice["status"], 200) << nice.dump();
    EXPECT_EQ(nice["text"].get<std::string>().rfind("{\n  \"data\": [\n    {\n      \"", 0), 0u)
        << nice["text"].get<std::string>().substr(0, 80);
}

// The answers of a managed server's agent, one parked request at a time.
TEST_F(ServerAgentApi, EachAgentAnswerEndsItsRequestOnce)
{
    start();
    addKey();
    allowServer("web1");
    auto web1 = agent("web1");

    // A successful answer reaches the client byte for byte.
    auto client = apiStarted("GET", "/servers/web1/processes?nice=1");
    uint32_t task = taskOf(*web1, 1);
    ASSERT_NE(task, 0u) << web1->output() << log();
    const json doc = {{"success", true}, {"data", {{{"pid", 7}, {"cmd", "nginx"}}}}, {"random", 1}};
    // An answer for another task first: it is refused to the agent and
    // leaves the waiting request alone.
    const uint32_t other = task + 1;
    const size_t before = logSize();
    web1->write(answerLine(doc, other));
    EXPECT_TRUE(logLine({"Qvcp-Task not found: " + std::to_string(other)}, before, 60)) << log();
    web1->write(answerLine(doc, task));
    json r = answerOf(*client);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["text"], doc.dump(2));
    // The same answer again finds no request.
    const size_t again = logSize();
    web1->write(answerLine(doc, task));
    EXPECT_TRUE(logLine({"Qvcp-Task not found: " + std::to_string(task)}, again, 60)) << log();

    // A failure: the client learns that the agent failed, the log learns
    // why.
    client = apiStarted("GET", "/servers/web1/processes");
    task = taskOf(*web1, 2);
    ASSERT_NE(task, 0u) << web1->output();
    const size_t failedAt = logSize();
    web1->write(answerLine({{"success", false}, {"detail", "proc not mounted at /srv/secret"}}, task));
    r = answerOf(*client);
    EXPECT_EQ(r["status"], 502) << r.dump();
    EXPECT_EQ(r["body"]["detail"], "Error while handling request") << r.dump();
    EXPECT_EQ(r["text"].get<std::string>().find("secret"), std::string::npos) << r.dump();
    EXPECT_TRUE(logLine({"Error while handling request: proc not mounted at /srv/secret"}, failedAt, 60)) << log();

    // A hostile detail neither forges log lines nor floods the log.
    client = apiStarted("GET", "/servers/web1/processes");
    task = taskOf(*web1, 3);
    ASSERT_NE(task, 0u) << web1->output();
    const size_t hostileAt = logSize();
    web1->write(answerLine({{"success", false}, {"detail", "broken\nEMERG forged line " + std::string(100000, 'x')}},
                           task));
    r = answerOf(*client);
    EXPECT_EQ(r["status"], 502) << r.dump();
    ASSERT_TRUE(logLine({"Error while handling request: broken\\x0aEMERG forged line xxx"}, hostileAt, 60)) << log();
    {
        std::istringstream lines(log().substr(hostileAt));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("EMERG forged") != std::string::npos) {
                EXPECT_NE(line.find("broken\\x0aEMERG forged"), std::string::npos) << line.substr(0, 200);
            }
            EXPECT_LT(line.size(), 4096u);
        }
    }

    // Answers without a boolean "success" end the request as a bad request.
    size_t commands = 3;
    for (const json& malformed : {json{{"success", "yes"}, {"data", json::array()}}, json{{"data", json::array()}},
                                  json::array({1, 2})}) {
        client = apiStarted("GET", "/servers/web1/processes");
        task = taskOf(*web1, ++commands);
        ASSERT_NE(task, 0u) << web1->output();
        web1->write(answerLine(malformed, task));
        r = answerOf(*client);
        EXPECT_EQ(r["status"], 400) << malformed.dump() << " " << r.dump();
    }

    // The panel goes on serving the agent's requests afterwards.
    client = apiStarted("GET", "/servers/web1/processes");
    task = taskOf(*web1, ++commands);
    ASSERT_NE(task, 0u) << web1->output();
    web1->write(answerLine({{"success", true}, {"data", json::array()}}, task));
    r = answerOf(*client);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["body"], (json{{"success", true}, {"data", json::array()}}));
}

// An agent that never answers: the request ends with 408 after the task
// time-out (shortened here), and a late answer finds nothing to answer. A
// server without an agent is refused at once.
TEST_F(ServerAgentApi, ASilentAgentTimesOutAndAnAbsentOneIsRefused)
{
    extraConfig = "qvcp_task_timeout = 1\n";
    start();
    addKey();
    allowServer("web1");
    allowServer("web2");

    json away = api("GET", "/servers/web2/processes");
    EXPECT_EQ(away["status"], 503) << away.dump();

    auto web1 = agent("web1");
    auto client = apiStarted("GET", "/servers/web1/processes");
    const uint32_t task = taskOf(*web1, 1);
    ASSERT_NE(task, 0u) << web1->output() << log();
    json r = answerOf(*client);
    EXPECT_EQ(r["status"], 408) << r.dump();
    EXPECT_EQ(r["body"]["detail"], "Backend request timed out") << r.dump();
    EXPECT_TRUE(logLine({"QVCPTask " + std::to_string(task) + " timed out"}, 0, 60)) << log();

    const size_t late = logSize();
    web1->write(answerLine({{"success", true}, {"data", json::array()}}, task));
    EXPECT_TRUE(logLine({"Qvcp-Task not found: " + std::to_string(task)}, late, 60)) << log();
}


// The panel host's own agent reports its real processor, memory, network
// and disk figures, with its minute shortened to a second: they are stored
// and charted through REST. Each share lies within 0 and 100 and together
// they make the whole; the disks are those of the real mount table.
TEST_F(ServerAgentApi, TheOwnAgentsRealFiguresAreStoredAndCharted)
{
    setenv("QV_STATS_INTERVAL", "1", 1);
    start();
    unsetenv("QV_STATS_INTERVAL");
    addKey();
    allowServer("localhost");
    // The one-minute archive takes one report a minute: the first slot
    // with increases comes with the first report of the next minute.
    auto slots = [&] {
        return query("SELECT COUNT(*) FROM RRA_CPU, RRD_CPU WHERE RRA_ID=RRD_ARCHIVEID AND RRA_LEVEL=0 AND "
                     "RRA_SERVERID=1 AND RRD_VALUE1 IS NOT NULL");
    };
    ASSERT_TRUE(waitFor([&] { return slots() != "0\n"; }, 75)) << query("SELECT * FROM RRD_CPU") << log();
    // A slot is timed at its rounded minute, up to half a minute ahead of
    // the clock: the series of the hour up to now shows it once that
    // minute has come.
    json cpu;
    ASSERT_TRUE(waitFor([&] {
        cpu = api("GET", "/servers/localhost/stats/cpu");
        return cpu["status"] == 200 && !cpu["body"]["data"]["data"].empty();
    }, 60)) << cpu.dump();
    const json& points = cpu["body"]["data"]["data"];
    for (const auto& p : points) {
        if (p.size() == 1)
            continue;
        double total = 0;
        for (const char* k : {"user", "sys", "nice", "idle", "wait", "irq", "sirq", "steal", "guest"}) {
            EXPECT_GE(p[k].get<double>(), 0.0) << p;
            EXPECT_LE(p[k].get<double>(), 100.0) << p;
            total += p[k].get<double>();
        }
        EXPECT_NEAR(total, 100.0, 0.1) << p;
    }
    // Memory: the newest figures of /proc/meminfo.
    EXPECT_EQ(query("SELECT COUNT(*) FROM RRA_MEM WHERE RRA_LEVEL=0 AND RRA_SERVERID=1 AND RRA_VALUE1 > 0"), "1\n");
    // Each interface the agent counts has its archives and its series.
    std::string names = query("SELECT IF_NAME FROM INTERFACES, RRA_NET WHERE RRA_INTERFACEID=IF_ID AND "
                              "RRA_LEVEL=0 AND IF_SERVERID=1");
    std::istringstream lines(names);
    for (std::string name; std::getline(lines, name);) {
        json net = api("GET", "/servers/localhost/stats/net/" + name + "?range=day");
        EXPECT_EQ(net["status"], 200) << name << " " << net.dump();
    }
    // The disks come every 15 reports: the root file system among them,
    // with a size and less free space than that.
    ASSERT_TRUE(waitFor([&] { return !query("SELECT RRA_MOUNT FROM RRA_DISK WHERE RRA_SERVERID=1").empty(); }, 60))
        << log();
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    const std::string root = query("SELECT RRA_VALUE1 FROM RRA_DISK WHERE RRA_SERVERID=1 AND RRA_MOUNT='/'");
    if (!root.empty()) {
        EXPECT_EQ(root, std::to_string(static_cast<unsigned long long>(st.f_blocks) * st.f_bsize) + "\n");
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM RRA_DISK WHERE RRA_SERVERID=1 AND RRA_VALUE2 > RRA_VALUE1"), "0\n");
}

// The units of a server's services: the path names a service the agent
// reported, and the agent is asked for that service's unit, never for a
// name of the caller's choosing.
TEST_F(ServerAgentApi, AServicesUnitIsAskedForSteeredAndItsLogRead)
{
    start();
    addKey();
    allowServer("web1");
    allowServer("web2");

    // Without its agent: the state is unknown, log and control refused; a
    // malformed action is refused before anything else.
    json away = api("GET", "/servers/web2/services/postfix/status");
    EXPECT_EQ(away["status"], 200) << away.dump();
    EXPECT_EQ(away["body"],
              (json{{"success", false}, {"data", {{"status", "unknown"}, {"details", "Server not connected"}}}}));
    EXPECT_EQ(api("GET", "/servers/web2/services/postfix/log")["status"], 503);
    EXPECT_EQ(api("PATCH", "/servers/web2/services/postfix/status", json{{"action", "restart"}})["status"], 503);
    for (const json& bad : {json{{"action", "enable"}}, json{{"action", 1}}, json::object(),
                            json{{"action", "restart; rm -rf /"}}})
        EXPECT_EQ(api("PATCH", "/servers/web2/services/postfix/status", bad)["status"], 400) << bad.dump();

    auto web1 = agent("web1");
    web1->write("SYSINFO " + json{{"webserver", json::array()},
                                  {"smtpserver",
                                   {{{"type", "postfix"},
                                     {"binversion", "3.7.2"},
                                     {"config", "/etc/postfix"},
                                     {"units", {{"postfix", "postfix@-.service"}}}}}}}
                                 .dump());
    // Registered once the log route checks its parameters (nothing is sent
    // for a refused one).
    ASSERT_TRUE(waitFor([&] { return api("GET", "/servers/web1/services/postfix/log?lines=abc")["status"] == 400; },
                        60))
        << log();
    // A service the server does not have is no way to another unit.
    for (const char* path : {"/servers/web1/services/sshd/status", "/servers/web1/services/postfix@-.service/status"})
        EXPECT_EQ(api("GET", path)["status"], 404) << path;

    auto client = apiStarted("GET", "/servers/web1/services/postfix/status");
    uint32_t task = taskOfLine(*web1, "systemd.unit.status.request {\"service\":\"postfix@-.service\"}");
    ASSERT_NE(task, 0u) << web1->output() << log();
    const json state{{"success", true}, {"data", {{"status", "active"}, {"name", "postfix@-.service"}}}};
    web1->write("systemd.unit.status.request.status " + state.dump() + " task=" + std::to_string(task));
    json r = answerOf(*client);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["body"], state);

    // The log: bounded lines, a time zone only when it is one.
    client = apiStarted("GET", "/servers/web1/services/postfix/log?lines=99999999999&timezone=Mars/Base");
    task = taskOfLine(*web1, "systemd.unit.log.get {\"lines\":5000,\"service\":\"postfix@-.service\"}");
    ASSERT_NE(task, 0u) << web1->output() << log();
    const json lines{{"success", true}, {"data", {"2026-01-01 00:00:00 postfix/master: daemon started"}}};
    web1->write("systemd.unit.log.get.status " + lines.dump() + " task=" + std::to_string(task));
    r = answerOf(*client);
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["body"], lines);

    // Control: the agent's failure is the agent's; its text, which may be
    // the host's own, reaches the log, not the client.
    client = apiStarted("PATCH", "/servers/web1/services/postfix/status", json{{"action", "reload"}});
    task = taskOfLine(*web1, "systemd.unit.control {\"action\":\"reload\",\"service\":\"postfix@-.service\"}");
    ASSERT_NE(task, 0u) << web1->output() << log();
    const size_t before = logSize();
    web1->write("systemd.unit.control.status " +
                json{{"success", false},
                     {"data", {{"name", "postfix@-.service"}, {"action", "reload"}}},
                     {"detail", "Job for postfix@-.service canceled."}}
                    .dump() +
                " task=" + std::to_string(task));
    r = answerOf(*client);
    EXPECT_EQ(r["status"], 502) << r.dump();
    EXPECT_TRUE(logLine({"Error while handling request: Job for postfix@-.service canceled."}, before, 60)) << log();
}

} // namespace
