// A hosting contract's web configuration between the running panel and the
// real agent of a managed server: the program with its own state directory,
// logged in over the control-protocol listener with TLS, running the Lua
// main script of the source tree (its journal tells what the agent was
// asked). The contract is made over the REST API as an API client does.

#include "AgentJournalCalls.h"
#include "AgentServiceFixture.h"
#include "ServiceApiKey.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace contractagent_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const std::string kKey = "contractkeycontractkeycontract01";

class ContractAgent : public AgentService {
protected:
    void TearDown() override
    {
        // The agent is a service of its own: never left behind.
        int pid = agentPid();
        if (alive(pid))
            ::kill(pid, SIGTERM);
        waitFor([pid] { return !alive(pid); }, 15);
        AgentService::TearDown();
    }

    // The administrator's API key and the rights an API client of the
    // provider has; web1 is a managed server of the administrator's.
    void prepare()
    {
        addAdminApiKey(tmp / "db/panel.db", kKey, "client", 15, {"2, 0"});
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        c->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (7, 'web1', 1)");
        c->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 7, 0)");
        // Its web server program, so that its logins run the web work.
        c->exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED, WS_FOUND, WS_HTDOCSPATH) VALUES (7, "
                "'apache', 1, 1, 'htdocs')");
    }

    // The agent of web1 with its state below agent/; returns once the
    // panel has taken its login.
    void startAgent()
    {
        const std::string dir = tmp / "agent";
        if (!dirPrepared) {
            mkdir(dir.c_str(), 0755);
            prepareStateDir(dir);
            mkdir((dir + "/lua").c_str(), 0755);
            std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
            std::ofstream(dir + "/lua/quintovale.lua", std::ios::binary) << src.rdbuf();
            std::ofstream(dir + "/web1.pem") << readFile(pki + "/web1.crt") << readFile(pki + "/web1.key");
            std::ofstream(dir + "/quintovale.conf")
                << serviceConfig(dir, freePort(), freePort()) << "server = " << tcp() << "\nhost_id = web1\n"
                << "qvcp_ssl_certificate = web1.pem\nqvcp_ssl_ca = " << pki << "/ca.crt\n";
            dirPrepared = true;
        }
        size_t from = logSize();
        // The journal answers with the host's own paths: no root below it.
        auto r = run({"env", "-u", "QV_LUA_ROOT", "QV_LUA_PATH=" + dir + "/lua", "QV_LUA_JOURNAL=" + journal(),
                      QUINTOVALE_BIN, "-c", dir + "/quintovale.conf"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(logLine({"QVClient connected: web1"}, from)) << log() << readFile(dir + "/quintovale.log");
    }

    void stopAgent()
    {
        int pid = agentPid();
        size_t from = logSize();
        EXPECT_EQ(run({QUINTOVALE_BIN, "-c", tmp / "agent/quintovale.conf", "-k", "stop"}).status, 0);
        EXPECT_TRUE(waitFor([pid] { return !alive(pid); }));
        ASSERT_TRUE(logLine({"QVCP client 'web1'", "disconnected"}, from)) << log();
    }

    int agentPid() const { return atoi(readFile(tmp / "agent/run/quintovale.pid").c_str()); }
    std::string journal() const { return tmp / "agent/quintovale.journal"; }

    std::vector<json> vhostCalls(const std::string& name) const { return calls("QV.web.configureVHost", name); }

    // The agent's calls of that script function for that contract (their
    // request objects), in order.
    std::vector<json> calls(const std::string& fn, const std::string& name) const
    {
        return testsupport::journalCalls(readFile(journal()), fn, name);
    }

    json api(const std::string& method, const std::string& path, const json& body = nullptr)
    {
        json req{{"method", method}, {"url", url("/api/v1" + path)}, {"headers", {{"Authorization", "Bearer " + kKey}}}};
        if (!body.is_null())
            req["json"] = body;
        return browser(req);
    }

    bool dirPrepared = false;
};

// A contract's web space needs its server's agent; a change the agent
// misses stays marked and goes out when the agent logs in again, and the
// agent's answer clears the mark.
TEST_F(ContractAgent, AChangeWaitsForTheAgentAndGoesOutWhenItLogsInAgain)
{
    start();
    prepare();
    json offline = api("POST", "/accounts", {{"name", "site1"}, {"webspace", 100}, {"webserver", "web1"}});
    EXPECT_EQ(offline.value("status", 0), 400) << offline.dump();
    EXPECT_NE(offline.dump().find("Webserver offline"), std::string::npos) << offline.dump();

    startAgent();
    json made = api("POST", "/accounts", {{"name", "site1"}, {"webspace", 100}, {"webserver", "web1"}});
    ASSERT_EQ(made.value("status", 0), 201) << made.dump() << log();
    EXPECT_EQ(query("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'"), "7\n");
    EXPECT_EQ(query("SELECT AC_LOGIN FROM ACCOUNTS WHERE AC_TYPE=0"), "site1\n");
    // The agent makes the system user; its answer gives the web space its
    // path, and the configuration follows.
    ASSERT_TRUE(waitFor([&] { return !vhostCalls("site1").empty(); }, 30)) << log();
    EXPECT_EQ(query("SELECT HC_PATH, HC_GROUPNAME FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'"),
              "/var/www/site1|site1\n");
    EXPECT_EQ(vhostCalls("site1").front().value("path", ""), "/var/www/site1");
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'") == "0\n";
    }, 30)) << log();

    // The agent goes away; a change of the contract makes the
    // configuration due, and nothing goes out.
    stopAgent();
    json changed = api("PATCH", "/accounts/site1", {{"webspace", 200}});
    ASSERT_EQ(changed.value("status", 0), 204) << changed.dump() << log();
    const std::string due = query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'");
    EXPECT_NE(due, "0\n");
    EXPECT_EQ(vhostCalls("site1").size(), 1u);

    // The login sends the due configuration; the journal keeps no system
    // configuration version, so the login's upgrade step, answered, may
    // send it once more.
    startAgent();
    ASSERT_TRUE(waitFor([&] { return vhostCalls("site1").size() >= 2; }, 30))
        << log() << readFile(journal()) << readFile(tmp / "agent/quintovale.log");
    const json doc = vhostCalls("site1").back();
    EXPECT_EQ(doc.value("path", ""), "/var/www/site1");
    EXPECT_EQ(doc.value("user", ""), "site1");
    EXPECT_GE(doc.value("updatestatus", 0), std::stoi(due)) << doc.dump();
    // The agent's answer clears the mark.
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'") == "0\n";
    }, 30)) << query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'") << readFile(journal())
            << readFile(tmp / "agent/quintovale.log");
    // Nothing is due any more: a further login sends only what its
    // system-configuration upgrade marks (the journal keeps no
    // configuration version, so every login upgrades again), and that is
    // answered too.
    stopAgent();
    const size_t before = logSize();
    startAgent();
    // The last step of the pending work that a login runs.
    EXPECT_TRUE(logLine({"TLS file validations for server"}, before)) << log();
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'") == "0\n";
    }, 30)) << log();
    for (const auto& call : vhostCalls("site1"))
        EXPECT_EQ(call.value("path", ""), "/var/www/site1");

    // Removal: the contract is marked, its server's agent removes the web
    // account (at the latest when it logs in next), and that agent's answer
    // removes the rows.
    json removed = api("DELETE", "/accounts/site1?confirm=true");
    ASSERT_EQ(removed.value("status", 0), 200) << removed.dump();
    EXPECT_NE(query("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'"), "0\n");
    stopAgent();
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !calls("QV.web.deleteAccount", "site1").empty(); }, 30)) << log();
    EXPECT_EQ(calls("QV.web.deleteAccount", "site1").front(),
              json({{"name", "site1"}, {"path", "/var/www/site1"}, {"user", "site1"}}));
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'") == "0\n"; },
                        30))
        << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='site1'"), "0\n");
    stopAgent();
    stop();
}

// Only the contract's own server finishes its deletion: the answer of
// another managed server's agent, logged in with its own certificate, is
// refused and the rows stay; the own agent's answer removes them.
TEST_F(ContractAgent, AnotherServersDeletionAnswerDoesNotFinishTheDeletion)
{
    start();
    prepare();
    sql("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (8, 'web2', 1)");
    startAgent();
    json made = api("POST", "/accounts", {{"name", "site2"}, {"webspace", 100}, {"webserver", "web1"}});
    ASSERT_EQ(made.value("status", 0), 201) << made.dump() << log();
    // web1 is away while the contract is removed, so that nothing answers
    // for it but the forger.
    stopAgent();
    json removed = api("DELETE", "/accounts/site2?confirm=true");
    ASSERT_EQ(removed.value("status", 0), 200) << removed.dump();
    EXPECT_EQ(query("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='site2'"), "1\n");

    auto web2 = agent("web2");
    const size_t from = logSize();
    web2->write(R"(QV.web.deleteAccount.status {"name":"site2","status":true})");
    ASSERT_TRUE(logLine({"Deletion answer for account site2 from server 8 ignored"}, from)) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='site2'"), "1\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='site2'"), "1\n");

    startAgent();
    ASSERT_TRUE(waitFor([&] { return !calls("QV.web.deleteAccount", "site2").empty(); }, 30)) << log();
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='site2'") == "0\n"; },
                        30))
        << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='site2'"), "0\n");
    stopAgent();
    stop();
}

} // namespace

} // namespace contractagent_test
