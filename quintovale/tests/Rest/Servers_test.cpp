// The servers resource over real HTTP with API keys on SQLite and MariaDB:
// the list within the caller's server rights, creation, change, details and
// removal, and the refusals of each.

#include "AnsweringAgent.h"
#include "RestFixture.h"

#include "libtessel/Util/I18n.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Date.h"

using namespace resttest;

class RestServers : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
        // The provider holds the server rights a new installation gives it;
        // the reseller the module right but no right on any one server; C200
        // none.
        grant(2, Rights::SERVER_SERVERS);
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }
    std::vector<std::string> ids(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& s : r.doc["data"])
            out.push_back(s.value("id", ""));
        return out;
    }
};

TEST_P(RestServers, ServersAreAddedListedChangedAndRemoved)
{
    Reply made = call(kAdminKey, "POST", "/servers", json{{"id", "web1.example"}, {"description", "first web"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/servers/web1.example");
    ASSERT_EQ(call(kAdminKey, "POST", "/servers", json{{"id", "db1"}}).status, 201);
    // The same host id twice is refused, and nothing more is stored.
    Reply twice = call(kAdminKey, "POST", "/servers", json{{"id", "db1"}});
    EXPECT_NE(twice.status / 100, 2) << twice.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID='db1'"), 1u);
    // Invalid input is answered before anything is written.
    Reply bad = call(kAdminKey, "POST", "/servers", json{{"id", "a b;c"}});
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS"), 3u);

    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '192.0.2.7', 4, 1 FROM SERVERS "
         "WHERE SRV_HOSTID='web1.example'");
    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '192.0.2.8', 4, 1 FROM SERVERS "
         "WHERE SRV_HOSTID='web1.example'");
    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '198.51.100.9', 4, 0 FROM "
         "SERVERS WHERE SRV_HOSTID='db1'");

    Reply list = get(kAdminKey, "/servers");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 3u);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"db1", "localhost", "web1.example"}));
    EXPECT_EQ(list.doc["data"][2]["ipv4"], 2u);
    EXPECT_EQ(list.doc["data"][0]["connected"], false);
    EXPECT_FALSE(list.doc["data"][0].contains("connectTs"));
    EXPECT_EQ(list.doc["data"][0]["services"], json::array());
    expectNoCredential(list);
    EXPECT_EQ(ids(get(kAdminKey, "/servers?sort=id,desc")),
              (std::vector<std::string>{"web1.example", "localhost", "db1"}));
    // A present address finds its server once; an absent one does not.
    Reply byIp = get(kAdminKey, "/servers?search=192.0.2");
    EXPECT_EQ(byIp.doc["count"], 1u);
    EXPECT_EQ(ids(byIp), (std::vector<std::string>{"web1.example"}));
    EXPECT_EQ(get(kAdminKey, "/servers?search=198.51").doc["count"], 0u);
    EXPECT_EQ(ids(get(kAdminKey, "/servers?count=1&page=2")), (std::vector<std::string>{"localhost"}));

    // Change: 204 with the server's address.
    Reply changed = call(kAdminKey, "PATCH", "/servers/db1", json{{"description", "databases"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(changed.headers["location"], "/quintovale/api/v1/servers/db1");
    EXPECT_EQ(text("SELECT SRV_DESCRIPTION FROM SERVERS WHERE SRV_HOSTID='db1'"), "databases");

    // Details, and the statistics form.
    Reply details = get(kAdminKey, "/servers/db1");
    EXPECT_EQ(details.status, 200) << details.body;
    EXPECT_TRUE(details.doc["data"].is_object());
    Reply stats = get(kAdminKey, "/servers/db1?show=stats");
    EXPECT_EQ(stats.status, 200) << stats.body;
    EXPECT_EQ(stats.doc["data"], json::object());
    Reply disk = get(kAdminKey, "/servers/db1?show=disk");
    EXPECT_EQ(disk.status, 400);
    EXPECT_EQ(disk.detail(), "Unrecognized show flag: disk");

    // Removal: a bad force value before anything; localhost never.
    Reply yes = call(kAdminKey, "DELETE", "/servers/db1?force=yes");
    EXPECT_EQ(yes.status, 400);
    EXPECT_EQ(yes.detail(), "Invalid value for 'force'");
    EXPECT_EQ(call(kAdminKey, "DELETE", "/servers/localhost?force=true").status, 400);
    Reply gone = call(kAdminKey, "DELETE", "/servers/db1");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID='db1'"), 0u);
    EXPECT_EQ(get(kAdminKey, "/servers/db1").status, 404);
}

TEST_P(RestServers, RightsDecideWhatIsSeenAndChanged)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/servers", json{{"id", "web1"}}).status, 201);
    struct Case {
        std::string key, method, path;
        int status;
        std::string detail;
    } cases[] = {
        // Without the module right: 401 before anything is read.
        {kC200Key, "GET", "/servers", 401, "Not authorised for this operation"},
        {kC200Key, "GET", "/servers/web1", 401, "Not authorised for this operation"},
        {kResellerKey, "POST", "/servers", 401, "Not authorised for this operation"},
        // The module right but not the server itself: as if it did not exist.
        {kResellerKey, "GET", "/servers/web1", 404, "The requested resource couldn't be found."},
        {kResellerKey, "PATCH", "/servers/web1", 404, "The requested resource couldn't be found."},
        {kResellerKey, "DELETE", "/servers/web1", 404, "The requested resource couldn't be found."},
        // The statistics need (3, 3) as a right of the session.
        {kResellerKey, "GET", "/servers/web1?show=stats", 401, "Not authorised for this operation"},
        // A host id nobody has: the standard description.
        {kAdminKey, "GET", "/servers/nosuch", 404, "The requested resource couldn't be found."},
        // A host id outside its pattern selects no handler.
        {kAdminKey, "GET", "/servers/" + std::string(129, 'a'), 404, "The requested resource couldn't be found."},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, c.method, c.path, c.method == "GET" || c.method == "DELETE"
                                                    ? std::nullopt
                                                    : std::optional<json>(json{{"id", "x1"}, {"description", "y"}}));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
        EXPECT_EQ(r.detail(), c.detail) << c.method << " " << c.path;
    }
    // The reseller's list is empty: no server right on any server.
    Reply list = get(kResellerKey, "/servers");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 0u);
    EXPECT_EQ(list.doc["data"], json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID IN ('web1')"), 1u);
    EXPECT_EQ(text("SELECT SRV_DESCRIPTION FROM SERVERS WHERE SRV_HOSTID='web1'"), "");
}

// The process list is the agent's: who may ask for it is decided before
// anything is sent, and a server without its agent is refused at once,
// leaving no request waiting for an answer.
TEST_P(RestServers, ProcessListRightsAndAnAbsentAgent)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/servers", json{{"id", "web1"}}).status, 201);
    struct Case {
        std::string key, path;
        int status;
        std::string detail;
    } cases[] = {
        // Without the module right (customer, sub-user, read-only key of the
        // customer): 401 before the server is looked up.
        {kC200Key, "/servers/localhost/processes", 401, "Not authorised for this operation"},
        {kStaffKey, "/servers/localhost/processes", 401, "Not authorised for this operation"},
        {kReadOnlyKey, "/servers/localhost/processes", 401, "Not authorised for this operation"},
        // The module right but not this server: as if it did not exist.
        {kResellerKey, "/servers/localhost/processes", 404, "The requested resource couldn't be found."},
        {kResellerKey, "/servers/web1/processes", 404, "The requested resource couldn't be found."},
        {kAdminKey, "/servers/nosuch/processes", 404, "The requested resource couldn't be found."},
        // Allowed, but no agent is logged in.
        {kAdminKey, "/servers/localhost/processes", 503, "Server not connected"},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.detail(), c.detail) << c.path << " " << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/problem+json") << c.path;
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << c.path;
        EXPECT_TRUE(QvcpTask::_hadTaskList.empty()) << c.path;
    }
}

// The refusal for an absent agent speaks the reader's language, not the
// server's.
TEST_P(RestServers, AnAbsentAgentIsToldInTheReadersLanguage)
{
    testsupport::TempDir catalogues("qvservers");
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", catalogues.path() + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", catalogues.path() + "/de/LC_MESSAGES/quintovale.mo",
                                QV_TEST_SOURCE_DIR "/../po/de.po"})
                  .status,
              0);
    I18n::bindTextDomain("quintovale", catalogues.path());
    I18n::addLanguage("de");
    exec("UPDATE USERS SET U_LANGUAGE='de' WHERE U_ID=1");
    for (const char* path : {"/servers/localhost/processes", "/servers/localhost/services/apache2/log"}) {
        Reply german = get(kAdminKey, path);
        EXPECT_EQ(german.status, 503) << path << " " << german.body;
        EXPECT_EQ(german.detail(), "Server nicht verbunden") << path << " " << german.body;
    }
}

QV_SESSION_BACKENDS(RestServers);

// A managed server's agent that answers a read with a failure: the failure
// is the agent's, never the panel's 500.
class RestServersAgentFailures : public RestServers {
protected:
    void TearDown() override
    {
        Objects::Server::disconnect(link.conn);
        RestServers::TearDown();
    }
    void agentLogsIn()
    {
        auto local = Objects::Server::get(*conn, 1ul, "en");
        local->connected(*conn, link.conn, json::object());
        local->addService(Objects::Server::ServiceStatus::WEB, "apache2", "Apache", "apache2.service", nullptr,
                          nullptr, "");
        agent.emplace(link, *qvcpRouter);
        agent->sent("");
    }
    Reply ask(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt)
    {
        const std::string text = body ? body->dump() : "";
        httptest::Client c(*server);
        return agent->exchange(c, httptest::jsonRequest(method, "/quintovale/api/v1" + path, "test",
            {"Authorization: Bearer " + kAdminKey}, body ? httptest::bodyHeaders(text, "application/json") : "",
            text));
    }

    qvcptest::LiveConnection link;
    std::optional<AnsweringAgent> agent;
};

TEST_P(RestServersAgentFailures, AnAgentsFailureIsTheAgentsWithItsKnownReasonInTheReadersLanguage)
{
    testsupport::TempDir catalogues("qvservers");
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", catalogues.path() + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", catalogues.path() + "/de/LC_MESSAGES/quintovale.mo",
                                QV_TEST_SOURCE_DIR "/../po/de.po"})
                  .status,
              0);
    I18n::bindTextDomain("quintovale", catalogues.path());
    I18n::addLanguage("de");
    agentLogsIn();
    struct Case {
        const char* what;
        const char* language;
        std::string method, path, command;
        json answer;
        int status;
        std::string detail;
    } cases[] = {
        {"a known reason, translated", "de", "GET", "/servers/localhost/services/apache2/status",
         "systemd.unit.status.request",
         {{"success", false}, {"data", {{"name", "apache2.service"}}},
          {"detail", "the init script's state could not be read"}},
         502, "Der Zustand des Init-Skripts konnte nicht gelesen werden"},
        {"a known reason in English", "en", "GET", "/servers/localhost/services/apache2/status",
         "systemd.unit.status.request",
         {{"success", false}, {"detail", "the init script's state could not be read"}}, 502,
         "the init script's state could not be read"},
        // What the agent says otherwise may name its host's paths: the log
        // has it, the reader the bare failure.
        {"an unknown reason", "de", "GET", "/servers/localhost/services/apache2/log?lines=5",
         "systemd.unit.log.get", {{"success", false}, {"detail", "journal at /srv/secret unreadable"}}, 502,
         "Error while handling request"},
        {"no reason", "en", "GET", "/servers/localhost/processes", "proclist.get", {{"success", false}}, 502,
         "Error while handling request"},
        {"a control the agent failed", "en", "PATCH", "/servers/localhost/services/apache2/status",
         "systemd.unit.control",
         {{"success", false}, {"detail", "Failed to reload service unit apache2: the init script failed"}}, 502,
         "Error while handling request"},
        // The host cannot do it: its refusal, in the reader's language too.
        {"the host's refusal", "de", "PATCH", "/servers/localhost/services/apache2/status",
         "systemd.unit.control",
         {{"success", false}, {"detail", "no init script for this unit"}, {"httpStatus", 409}}, 409,
         "Kein Init-Skript für diese Unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("UPDATE USERS SET U_LANGUAGE='") + c.language + "' WHERE U_ID=1");
        agent->answered = c.command;
        const json answer = c.answer;
        agent->verdict = [answer](const json&) { return answer; };
        const std::optional<json> body =
            c.method == "PATCH" ? std::optional<json>(json{{"action", "reload"}}) : std::nullopt;
        Reply r = ask(c.method, c.path, body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.detail(), c.detail) << r.body;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
        EXPECT_EQ(agent->sent(c.command).size(), 1u) << "the command reached the agent once";
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << "the parked request was released";
    }
    // A success still passes the agent's document on whole.
    agent->answered = "systemd.unit.status.request";
    const json state{{"success", true}, {"data", {{"status", "active"}, {"name", "apache2.service"}}}};
    agent->verdict = [state](const json&) { return state; };
    Reply ok = ask("GET", "/servers/localhost/services/apache2/status");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.doc, state);
}

QV_SESSION_BACKENDS(RestServersAgentFailures);

// A server's processor and interface series over REST: the last hour from
// the one-minute archive, one point per minute; a day in quarter hours; and
// the refusals of a range, an interface or a server the caller may not have.
TEST_P(RestServers, StatisticsSeriesOfAServerAndItsInterfaces)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/servers", json{{"id", "web1"}}).status, 201);
    const std::string id = text("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='web1'");
    exec("INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (71, " + id + ", 'eth0')");
    EXPECT_EQ(get(kAdminKey, "/servers/web1/stats/cpu").detail(), "No RRD data found for requested server");
    EXPECT_EQ(get(kAdminKey, "/servers/web1/stats/net/eth0").detail(), "No RRD data found for requested server");

    // The last 26 hours in back-dated minutes: 30 % user, 70 % idle.
    exec("INSERT INTO RRA_CPU (RRA_ID, RRA_SERVERID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (72, " + id +
         ", 60, 1800, 0, 0)");
    exec("INSERT INTO RRA_NET (RRA_ID, RRA_INTERFACEID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (73, 71, 60, "
         "1800, 0, 0)");
    const int64_t now = Date().toEpoch();
    const int64_t last = now - now % 60;
    std::string cpuRows, netRows;
    for (int i = 0; i < 26 * 60; ++i) {
        const std::string slot = std::to_string(i) + ", " + std::to_string(last - 60 * (26 * 60 - 1 - i));
        cpuRows += std::string(i ? ", " : "") + "(72, " + slot + ", 18, 0, 0, 42, 0, 0, 0, 0, 0)";
        netRows += std::string(i ? ", " : "") + "(73, " + slot + ", 6000, 600)";
    }
    exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, "
         "RRD_VALUE4, RRD_VALUE5, RRD_VALUE6, RRD_VALUE7, RRD_VALUE8, RRD_VALUE9) VALUES " + cpuRows);
    exec("INSERT INTO RRD_NET (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2) VALUES " + netRows);

    Reply hour = get(kAdminKey, "/servers/web1/stats/cpu");
    ASSERT_EQ(hour.status, 200) << hour.body;
    const json& series = hour.doc["data"];
    EXPECT_NEAR(series["to"].get<double>() - series["from"].get<double>(), 3600, 1);
    EXPECT_GE(series["data"].size(), 60u);
    EXPECT_LE(series["data"].size(), 61u);
    EXPECT_EQ(series["data"].back(), (json{{"ts", last}, {"user", 30.0}, {"sys", 0.0}, {"nice", 0.0}, {"idle", 70.0},
                                          {"wait", 0.0}, {"irq", 0.0}, {"sirq", 0.0}, {"steal", 0.0}, {"guest", 0.0}}));
    Reply day = get(kAdminKey, "/servers/web1/stats/cpu?range=day");
    ASSERT_EQ(day.status, 200) << day.body;
    EXPECT_GE(day.doc["data"]["data"].size(), 95u);
    EXPECT_LE(day.doc["data"]["data"].size(), 97u);
    // A week is longer than the one-minute ring and this server has no
    // coarser archive.
    EXPECT_EQ(get(kAdminKey, "/servers/web1/stats/cpu?range=week").status, 404);

    Reply net = get(kAdminKey, "/servers/web1/stats/net/eth0?range=hour");
    ASSERT_EQ(net.status, 200) << net.body;
    EXPECT_EQ(net.doc["data"]["data"].back(), (json{{"ts", last}, {"in", 6000}, {"out", 600}}));

    struct Case {
        std::string key, path;
        int status;
        std::string detail;
    } cases[] = {
        {kAdminKey, "/servers/web1/stats/cpu?range=month", 400, "Invalid value for 'range'"},
        {kAdminKey, "/servers/web1/stats/net/eth0?range=year", 400, "Invalid value for 'range'"},
        {kAdminKey, "/servers/web1/stats/net/eth9", 404, "Unknown interface: eth9"},
        {kResellerKey, "/servers/web1/stats/cpu", 404, "The requested resource couldn't be found."},
        {kC200Key, "/servers/web1/stats/net/eth0", 401, "Not authorised for this operation"},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.detail(), c.detail) << c.path;
    }
}

// The registry keeps a server's entry for the process's life: the list and
// the details count the contracts and addresses the server has now, not
// those it had when it was first read.
TEST_P(RestServers, CountsFollowContractsAndAddressesMadeAfterTheFirstRead)
{
    auto localhost = [this](const Reply& r) {
        for (const auto& s : r.doc["data"])
            if (s.value("id", "") == "localhost")
                return s;
        return json();
    };
    Reply before = get(kAdminKey, "/servers");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(localhost(before)["accounts"], 0u) << before.body;
    EXPECT_EQ(localhost(before)["ipv4"], 0u) << before.body;
    Reply first = get(kAdminKey, "/servers/localhost");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.doc["data"]["stats"]["accounts"], 0u) << first.body;

    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) SELECT 1, 'site1', SRV_ID FROM SERVERS "
         "WHERE SRV_HOSTID='localhost'");
    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '192.0.2.7', 4, 1 FROM SERVERS "
         "WHERE SRV_HOSTID='localhost'");
    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '2001:db8::7', 6, 1 FROM "
         "SERVERS WHERE SRV_HOSTID='localhost'");

    Reply after = get(kAdminKey, "/servers");
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(localhost(after)["accounts"], 1u) << after.body;
    EXPECT_EQ(localhost(after)["ipv4"], 1u) << after.body;
    EXPECT_EQ(localhost(after)["ipv6"], 1u) << after.body;
    Reply details = get(kAdminKey, "/servers/localhost");
    ASSERT_EQ(details.status, 200) << details.body;
    EXPECT_EQ(details.doc["data"]["accounts"], 1u) << details.body;
    EXPECT_EQ(details.doc["data"]["ipv4"], 1u) << details.body;
    EXPECT_EQ(details.doc["data"]["stats"]["accounts"], 1u) << details.body;
}
