// The road of an API client through the running program with the panel
// host's own agent: the real service as root with its SQLite database, the
// agent with the Lua main script of the source tree (its journal tells what
// the agent was asked to do), an API key of the administrator and a Python
// client (requests) on loopback. A customer with its user, a hosting
// account for it on the local server, the web configuration reaching the
// agent and its answer clearing the account's update mark; the same with
// the agent stopped, when the work waits for its next login.

#include "RestAgentService.h"

#include <cstdlib>

namespace {

using namespace servicetest;
using nlohmann::json;

class RestRoad : public RestAgentService {
protected:
    void SetUp() override
    {
        AgentService::SetUp();
        // The service keeps these two of its environment for its agent.
        journal = journalScripts(QV_LUA_SCRIPT);
    }

    void TearDown() override
    {
        if (pidFromFile() > 0 && alive(pidFromFile()))
            stop();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        AgentService::TearDown();
    }

    // The calls of the Lua function `fn` in the agent's journal.
    std::vector<json> journalOf(const std::string& fn) const
    {
        std::vector<json> out;
        std::istringstream lines(readFile(journal));
        std::string line;
        while (std::getline(lines, line)) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("fn", "") == fn)
                out.push_back(std::move(j));
        }
        return out;
    }

    // Whether a journal call of fn names the account.
    bool configured(const std::string& account) const
    {
        for (const auto& call : journalOf("QV.web.configureVHost"))
            if (call.dump().find(account) != std::string::npos)
                return true;
        return false;
    }

    std::string updateStatus(const std::string& account)
    {
        std::string out = query("SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + account +
                                "'");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    std::string webPath(const std::string& account)
    {
        std::string out = query("SELECT COALESCE(HC_PATH, '') FROM HOSTINGCONTRACTS WHERE HC_NAME='" + account + "'");
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    std::string journal;
};

TEST_F(RestRoad, AnAccountMadeOverTheApiIsConfiguredByTheAgent)
{
    start();
    addKey();

    json contact = api("POST", "/contacts", {{"type", "person"}, {"firstName", "Ada"}, {"lastName", "Road"},
                                             {"email", "ada@example.org"}, {"countryCode", "DE"}});
    ASSERT_EQ(contact["status"], 201) << contact.dump();
    const std::string contactId = contact["body"]["data"]["id"];
    json customer = api("POST", "/customers",
                        {{"id", "A100"}, {"contact", contactId},
                         {"user", {{"login", "ada"}, {"password", "Road!Secret42"}, {"contact", contactId}}}});
    ASSERT_EQ(customer["status"], 201) << customer.dump();

    // The account on the local server.
    json made = api("POST", "/customers/A100/accounts", {{"name", "a100web"}, {"webspace", 100}, {"webserver", "localhost"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    // The agent makes the web space's system user; its answer brings the
    // web space's path to the contract.
    ASSERT_TRUE(waitFor([&] { return webPath("a100web") == "/var/www/a100web"; }, 60)) << readFile(journal) << log();
    EXPECT_EQ(journalOf("QV.web.addAccount").size(), 1u) << readFile(journal);
    // A change of the account while the agent is connected goes to it at
    // once, and the agent's answer clears the mark.
    json changed = api("PATCH", "/customers/A100/accounts/a100web", {{"webspace", 200}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return configured("a100web"); }, 60)) << readFile(journal) << log();
    EXPECT_TRUE(waitFor([&] { return updateStatus("a100web") == "0"; }, 60))
        << updateStatus("a100web") << "\n" << log();

    json read = api("GET", "/customers/A100/accounts/a100web");
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["body"]["data"]["name"], "a100web");

    json events = api("GET", "/log?sort=timestamp,desc");
    ASSERT_EQ(events["status"], 200) << events.dump();
    bool added = false;
    for (const auto& e : events["body"]["data"])
        added = added || (e.value("message", "") == "Account added" && e.value("data", "") == "a100web");
    EXPECT_TRUE(added) << events.dump();

    // A second account, so that paging and sorting have something to do.
    ASSERT_EQ(api("POST", "/customers/A100/accounts", {{"name", "a100shop"}, {"webspace", 50}, {"webserver", "localhost"}})["status"], 201);
    json list = api("GET", "/customers/A100/accounts?search=a100&sort=name,desc&count=1");
    ASSERT_EQ(list["status"], 200) << list.dump();
    EXPECT_EQ(list["body"]["count"], 2u);
    ASSERT_EQ(list["body"]["data"].size(), 1u);
    EXPECT_EQ(list["body"]["data"][0]["name"], "a100web");
}

TEST_F(RestRoad, WorkForAServerWhoseAgentIsAwayWaitsForItsLogin)
{
    start();
    addKey();
    // A managed server with a web service, whose agent (the agent stand-in
    // of a managed server) is not connected.
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES ('web1', 'web1', 1)");
    std::string id = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='web1'");
    id.erase(id.find_last_not_of("\r\n") + 1);
    sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
        "CP_NEG) VALUES (1, 3, 3, 2, " + id + ", 0)");
    sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (" + id + ", 'nginx', 1, 1)");

    // A web space is placed only on a server whose agent is there; then the
    // agent goes away.
    std::ofstream(tmp / "sysinfo.json") << R"({"hostname":"web1"})";
    {
        auto first = agent("web1", {"--sysinfo", tmp / "sysinfo.json"});
        ASSERT_TRUE(first->waitFor("AUTH_OK", 0, 60)) << first->output() << log();
        json made = api("POST", "/accounts", {{"name", "away1"}, {"webspace", 10}, {"webserver", "web1"}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        // The system user goes out at once; the agent's answer sets the
        // web space's path.
        ASSERT_TRUE(first->waitFor("QV.web.addAccount {", 0, 60)) << first->output() << log();
        first->write(R"(QV.web.addAccount.status {"name":"away1","status":true,"home":"/var/www/away1"})");
        ASSERT_TRUE(waitFor([&] { return webPath("away1") == "/var/www/away1"; }, 60)) << log();
    }
    ASSERT_TRUE(waitFor([&] { return log().find("QVCP client 'web1' (") != std::string::npos &&
                                     log().find(") disconnected") != std::string::npos; },
                        60))
        << log();
    json changed = api("PATCH", "/accounts/away1", {{"webspace", 20}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    EXPECT_NE(updateStatus("away1"), "0");

    // The agent logs in and reports: the waiting configuration goes out,
    // and its answer clears the mark.
    auto web1 = agent("web1", {"--sysinfo", tmp / "sysinfo.json"});
    ASSERT_TRUE(web1->waitFor("QV.web.vhostConfig {", 0, 60)) << web1->output() << log();
    const std::string out = web1->output();
    const size_t at = out.find("QV.web.vhostConfig {");
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("\"name\":\"away1\""), std::string::npos) << line;
    json sent = json::parse(line.substr(line.find('{')), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << line;
    EXPECT_EQ(sent["path"], "/var/www/away1");
    web1->write("QV.web.vhostConfig.status " +
                json{{"name", "away1"}, {"status", true}, {"updatestatus", sent["updatestatus"]}}.dump());
    EXPECT_TRUE(waitFor([&] { return updateStatus("away1") == "0"; }, 60)) << log();
    // The web space's new size waited too: the system user's quota.
    ASSERT_TRUE(web1->waitFor("QV.web.updateAccount {", 0, 60)) << web1->output() << log();
    const std::string upd = web1->output().substr(web1->output().find("QV.web.updateAccount {"));
    json account = json::parse(upd.substr(upd.find('{'), upd.find('\n') - upd.find('{')), nullptr, false);
    EXPECT_EQ(account["name"], "away1") << upd;
    EXPECT_EQ(account["quota"], 20 * 1024) << upd;
    web1->write(R"(QV.web.updateAccount.status {"name":"away1","status":true})");
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_LOGIN='away1'") == "0\n";
    }, 60)) << log();
}

} // namespace
