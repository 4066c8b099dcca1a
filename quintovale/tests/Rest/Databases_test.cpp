// The customer databases of hosting contracts over the REST API with API
// keys, on SQLite and MariaDB: creation, reading, change and deletion with
// the pending job pushed to a connected database server's agent, the
// refusals of other customers' databases, of keys without the right, of a
// contract without databases left, and the single sign-on address.

#include "RestFixture.h"

#include "../Objects/DocumentMembers.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/MessageBus/MessageBus.h"
#include "server/MessageBus/MsgBusDatabase.h"
#include "server/Objects/Db/Database.h"
#include "server/Rest/Databases.h"

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include <chrono>

namespace databases_test {

using namespace resttest;

class RestDatabases : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        // The database right as a module right of the sessions; the
        // contracts grant it per object below.
        for (int customer : {1, 3, 5})
            grant(customer, Rights::HOSTING_DATABASES);
        exec("UPDATE SERVERS SET SRV_HOSTNAME='db.example.net' WHERE SRV_ID=1");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, DBS_ADMINLINK, "
             "DBS_SSO) VALUES (10, 1, 1, 1, 'mysql', 'localhost', 'https://pma.example.net/tool//?lang=en', 1)");
    }

    // A contract of the customer with its databases on server 1, and the
    // customer's rights (2, 0) and (2, 6) on it.
    void contract(const std::string& name, int customer, int databases = -1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, HC_DATABASES) VALUES (" +
             std::to_string(customer) + ", '" + name + "', 1, 1, " + std::to_string(databases) + ")");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (const char* permission : {"0", "6"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
    }
    // The database's path from the Location of its creation.
    static std::string pathOf(const Reply& made)
    {
        const std::string location = made.headers.count("location") ? made.headers.at("location") : "";
        const std::string prefix = "/quintovale/api/v1";
        return location.compare(0, prefix.size(), prefix) == 0 ? location.substr(prefix.size()) : location;
    }

};

// Creation, reading, change and deletion: stored with their pending
// status, the agent told only when connected, no password in any answer.
TEST_P(RestDatabases, DatabasesAreCreatedReadChangedAndDeleted)
{
    contract("shopweb", 1);
    const json body{{"account", "shopweb"}, {"name", "shop"}, {"login", "shopuser"}, {"password", "Corr3ct horse"},
        {"comment", "the shop"}};
    Reply made = call(kAdminKey, "POST", "/databases", body);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    const std::string path = pathOf(made);
    ASSERT_EQ(path.rfind("/databases/", 0), 0u) << path;
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='shop'"), "0");
    EXPECT_EQ(text("SELECT DB_PASSWORD FROM DBS WHERE DB_NAME='shop'").find("Corr3ct"), std::string::npos);

    Reply read = get(kAdminKey, path);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["name"], "shop");
    EXPECT_EQ(read.doc["data"]["login"], "shopuser");
    EXPECT_EQ(read.doc["data"]["comment"], "the shop");
    EXPECT_EQ(read.doc["data"]["id"], path.substr(std::string("/databases/").size()));
    EXPECT_EQ(read.doc["data"]["server"]["hostname"], "db.example.net");
    EXPECT_FALSE(read.doc["data"].contains("backup"));
    EXPECT_EQ(read.body.find("Corr3ct"), std::string::npos);
    Reply withBackup = get(kAdminKey, path + "?show=backup");
    ASSERT_EQ(withBackup.status, 200) << withBackup.body;
    EXPECT_EQ(withBackup.doc["data"]["backup"]["list"], json::array());
    EXPECT_TRUE(withBackup.doc["data"]["backup"].contains("manual"));
    EXPECT_EQ(get(kAdminKey, path + "?show=secrets").status, 400);

    // The same name again is refused and not stored twice.
    Reply again = call(kAdminKey, "POST", "/databases", body);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    connectAgent();
    Reply second = call(kAdminKey, "POST", "/databases",
        json{{"account", "shopweb"}, {"name", "blog"}, {"login", "bloguser"}, {"password", "Blog pw 1"}});
    ASSERT_EQ(second.status, 201) << second.body;
    const json added = nextCommand("QV.db.add");
    ASSERT_FALSE(added.is_null()) << "no QV.db.add reached the agent";
    EXPECT_EQ(added["name"], "blog");
    EXPECT_EQ(added["passwd"], "Blog pw 1");
    const std::string blog = pathOf(second);

    Reply empty = call(kAdminKey, "PATCH", blog, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    Reply fixedName = call(kAdminKey, "PATCH", blog, json{{"name", "other"}});
    EXPECT_EQ(fixedName.status, 400) << fixedName.body;
    Reply changed = call(kAdminKey, "PATCH", blog, json{{"comment", "news"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='blog'"), "8");
    EXPECT_FALSE(nextCommand("QV.db.update").is_null());

    Reply gone = call(kAdminKey, "DELETE", blog);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='blog'"), "4");
    EXPECT_FALSE(nextCommand("QV.db.delete").is_null());
}

// Another customer's database is not there for a key (404) and stays as
// it is; a contract the caller cannot see takes no database; a key without
// the write bit or the database right is refused (401).
TEST_P(RestDatabases, OnlyTheCallersOwnDatabasesAreReached)
{
    contract("adminweb", 1);
    contract("c400web", 5);
    Reply made = call(kAdminKey, "POST", "/databases",
        json{{"account", "adminweb"}, {"name", "mine"}, {"login", "mine"}, {"password", "pw 12345"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string path = pathOf(made);

    struct Case {
        const char* method;
        std::string path;
        std::optional<json> body;
    } cases[] = {
        {"GET", path, std::nullopt},
        {"PATCH", path, json{{"comment", "taken over"}}},
        {"DELETE", path, std::nullopt},
        {"POST", path + "/sso", json::object()},
        {"GET", path + "/dump", std::nullopt},
        {"GET", "/databases/not-an-id", std::nullopt},
        {"GET", "/databases/not-an-id/dump", std::nullopt},
    };
    for (const auto& c : cases) {
        Reply r = call(kC400Key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
    }
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='mine'"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_COMMENT='taken over'"), "0");

    Reply foreign = call(kC400Key, "POST", "/databases",
        json{{"account", "adminweb"}, {"name", "intruder"}, {"login", "intruder"}, {"password", "pw 12345"}});
    EXPECT_EQ(foreign.status, 404) << foreign.body;
    Reply readOnly = call(kReadOnlyKey, "POST", "/databases",
        json{{"account", "c400web"}, {"name", "ro"}, {"login", "ro"}, {"password", "pw 12345"}});
    EXPECT_EQ(readOnly.status, 401) << readOnly.body;
    // The provider's reseller holds no database right.
    EXPECT_EQ(call(kResellerKey, "GET", path).status, 401);
    EXPECT_EQ(call(kResellerKey, "GET", path + "/dump").status, 401);
    // No temporary login was asked for any of them.
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_INTERNAL=1"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    // A contract the caller may see but not hold databases on.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, HC_DATABASES) VALUES "
         "(5, 'viewonly', 1, 1, -1)");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) SELECT 5, 2, 0, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='viewonly'");
    Reply viewOnly = call(kC400Key, "POST", "/databases",
        json{{"account", "viewonly"}, {"name", "v"}, {"login", "v"}, {"password", "pw 12345"}});
    EXPECT_EQ(viewOnly.status, 401) << viewOnly.body;
    EXPECT_EQ(viewOnly.detail(), "Not authorised for this operation");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    // The own contract works for the same key.
    Reply own = call(kC400Key, "POST", "/databases",
        json{{"account", "c400web"}, {"name", "own"}, {"login", "own"}, {"password", "pw 12345"}});
    EXPECT_EQ(own.status, 201) << own.body;
}

// A contract with no database left refuses with its reason; input the
// rules refuse is a 400 naming the field.
TEST_P(RestDatabases, CreationIsRefusedWithItsReason)
{
    contract("full", 1, 0);
    Reply full = call(kAdminKey, "POST", "/databases",
        json{{"account", "full"}, {"name", "x"}, {"login", "x"}, {"password", "pw 12345"}});
    EXPECT_EQ(full.status, 409) << full.body;
    EXPECT_EQ(full.detail(), "Creation of databases not permitted (No more databases available for this account)");
    contract("open", 1);
    Reply hostile = call(kAdminKey, "POST", "/databases",
        json{{"account", "open"}, {"name", "x`; DROP DATABASE y"}, {"login", "x"}, {"password", "pw 12345"}});
    EXPECT_EQ(hostile.status, 400) << hostile.body;
    EXPECT_NE(hostile.body.find("name"), std::string::npos) << hostile.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "0");
}

// Two customers of one reseller (which set no prefix of its own) each ask
// for a database "shop" on the same server: each name carries its own
// contract's, so neither takes the other's, and the refusal of a name taken
// again is about the caller's own database only. A name stored before
// contracts below a reseller took a prefix stays as it is.
TEST_P(RestDatabases, TheCustomersOfAResellerEachHaveTheirOwnNames)
{
    const std::string c300Key = "c300c300c300c300c300c300c300c300";
    addKey(6, 0, "c300-key", c300Key, 15);
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (6, 0, 0)");
    grant(4, Rights::PANEL_API);
    grant(4, Rights::HOSTING_DATABASES);
    contract("c200site", 3);
    contract("c300site", 4);
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_SERVERID, DB_NAME, DB_LOGIN, DB_INTERNAL) SELECT HC_ID, 1, 'shop', "
         "'shop', 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='c200site'");
    const json shop{{"name", "shop"}, {"login", "shop"}, {"password", "Corr3ct horse"}};

    // The form shows the prefix the database will take.
    Reply form = get(c300Key, "/accounts?show=new-db");
    ASSERT_EQ(form.status, 200) << form.body;
    ASSERT_EQ(form.doc["data"].size(), 1u) << form.body;
    EXPECT_EQ(form.doc["data"][0]["prefix"], "c300sitedb");

    for (const auto& [key, contract] : {std::pair{kC200Key, "c200site"}, std::pair{c300Key, "c300site"}}) {
        json body = shop;
        body["account"] = contract;
        Reply made = call(key, "POST", "/databases", body);
        ASSERT_EQ(made.status, 201) << contract << ": " << made.body;
        const std::string name = std::string(contract) + "dbshop";
        EXPECT_EQ(text("SELECT DB_LOGIN FROM DBS WHERE DB_NAME='" + name + "'"), name);
        EXPECT_EQ(get(key, pathOf(made)).doc["data"]["name"], name);
    }
    json body = shop;
    body["account"] = "c300site";
    Reply again = call(c300Key, "POST", "/databases", body);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.detail(), "A database or login with this name already exists on this server");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "3");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_NAME='shop' AND DB_LOGIN='shop'"), "1");
}

// Single sign-on: the address of the tool's sign-on script beside the
// administration URL, without its query and extra slashes, and a token;
// a service without an administration URL has none.
TEST_P(RestDatabases, SingleSignOnNamesTheToolsScript)
{
    contract("ssoweb", 1);
    Reply made = call(kAdminKey, "POST", "/databases",
        json{{"account", "ssoweb"}, {"name", "s"}, {"login", "s"}, {"password", "pw 12345"}, {"sso", true}});
    ASSERT_EQ(made.status, 201) << made.body;
    Reply sso = call(kAdminKey, "POST", pathOf(made) + "/sso", json::object());
    ASSERT_EQ(sso.status, 200) << sso.body;
    EXPECT_EQ(sso.doc["data"]["url"], "https://pma.example.net/tool/qv-sso.php");
    EXPECT_TRUE(sso.doc["data"]["token"].is_string());
    EXPECT_FALSE(sso.doc["data"]["token"].get<std::string>().empty());

    exec("UPDATE DBSERVERS SET DBS_ADMINLINK=NULL");
    Reply none = call(kAdminKey, "POST", pathOf(made) + "/sso", json::object());
    EXPECT_EQ(none.status, 503) << none.body;
    EXPECT_EQ(none.detail(), "No phpMyAdmin URL defined for database server.");
}

// A dump with the message bus and the task registry of a panel process on
// the test's loop: the temporary login's job and the dump command reach the
// agent's live connection, and its answers come back through the panel's
// handlers as the agent's connection delivers them.
class RestDatabaseDump : public RestDatabases {
protected:
    void SetUp() override
    {
        RestDatabases::SetUp();
        QvcpTask::init(server->loop);
        msgBus.init(&server->loop, [](std::function<void()> job) { job(); });
        MsgBus::Database::addRoutes();
        contract("shopweb", 1);
        Reply made = call(kAdminKey, "POST", "/databases",
            json{{"account", "shopweb"}, {"name", "shop"}, {"login", "shopuser"}, {"password", "Corr3ct horse"}});
        ASSERT_EQ(made.status, 201) << made.body;
        path = pathOf(made);
        exec("UPDATE DBS SET DB_STATUS=1, DB_PASSWORD=NULL");
    }
    void TearDown() override
    {
        // A download still parked goes before its server and connection.
        std::vector<uint32_t> parked;
        {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            for (const auto& entry : QvcpTask::_tasksList)
                parked.push_back(entry.first);
        }
        for (uint32_t id : parked)
            QvcpTask::removeTask(id);
        QvcpHttpStorage::setTimeout(30);
        if (other)
            Objects::Server::disconnect(other->conn);
        msgBus.shutdown();
        RestDatabases::TearDown();
    }

    // A download left running on its own connection.
    std::unique_ptr<httptest::Client> startDump(const std::string& key)
    {
        auto c = std::make_unique<httptest::Client>(*server);
        EXPECT_TRUE(c->send(httptest::jsonRequest("GET", "/quintovale/api/v1" + path + "/dump", "test",
            {"Authorization: Bearer " + key})));
        return c;
    }
    // The next packet of that command at the agent; none within ten
    // seconds. The panel's loop (where the bus delivers) and the agent
    // connection's loop (which writes its packets) take turns meanwhile.
    std::optional<qvcptest::WirePacket> awaitAgent(const std::string& cmd)
    {
        std::optional<qvcptest::WirePacket> found;
        auto seen = [&] {
            agent->peerDrain();
            qvcptest::WirePacket p;
            while (!found && qvcptest::takePacket(agent->received, p))
                if (p.cmd == cmd)
                    found = p;
            return found.has_value();
        };
        std::unique_ptr<EventWatcherTimer> panelTick(server->loop.watchTimer(0.005, [](int) {}, true, true));
        std::unique_ptr<EventWatcherTimer> agentTick(agent->loop.watchTimer(0.005, [](int) {}, true, true));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen() && std::chrono::steady_clock::now() < end) {
            server->loop.run();
            agent->loop.run();
        }
        return found;
    }
    // An answer as the agent on that link sends it.
    static void answer(qvcptest::LiveConnection& link, const std::string& cmd, json data, uint32_t taskId,
        void (*handler)(QvcpRequest&, json&))
    {
        link.requests.clear();
        link.feed(qvcptest::packet(cmd, data.dump(), taskId));
        ASSERT_EQ(link.requests.size(), 1u);
        handler(*link.requests.at(0), data);
    }
    // The temporary login's job and the dump command that follows its
    // creation.
    struct Started {
        json login;
        qvcptest::WirePacket dump;
    };
    std::optional<Started> loginAndDump()
    {
        const auto create = awaitAgent("QV.db.user.create");
        if (!create)
            return std::nullopt;
        Started s{json::parse(create->data), {}};
        answer(*agent, "QV.db.user.create.status",
            {{"server", "mysql"}, {"name", s.login["name"]}, {"login", s.login["login"]}, {"status", true}},
            create->taskId, &Objects::Database::handleDbCreateUserStatus);
        const auto dump = awaitAgent("QV.db.dump");
        if (!dump)
            return std::nullopt;
        s.dump = *dump;
        return s;
    }
    // A second managed server's agent, connected.
    void connectOther()
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (2, 'other', 'other', 1)");
        other = std::make_unique<qvcptest::LiveConnection>();
        Objects::Server::get(*conn, 2, "en")->connected(*conn, other->conn, json::object());
    }

    std::string path;
    std::unique_ptr<qvcptest::LiveConnection> other;
};

// The road of a dump up to the agent: a temporary login of that database
// only, then the dump command with it and the waiting request's task; the
// agent's failure answers the download with its reason, and the login is
// dropped when the request ends.
TEST_P(RestDatabaseDump, TheDumpRunsWithATemporaryLoginThatGoesWithTheRequest)
{
    Reply away = get(kAdminKey, path + "/dump");
    EXPECT_EQ(away.status, 503) << away.body;
    EXPECT_EQ(away.detail(), "Server not connected");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_INTERNAL=1"), "0");

    connectAgent();
    auto browser = startDump(kAdminKey);
    auto started = loginAndDump();
    ASSERT_TRUE(started) << text("SELECT COUNT(*) FROM DBS WHERE DB_INTERNAL=1");
    const json& login = started->login;
    const std::string name = text("SELECT DB_NAME FROM DBS WHERE DB_INTERNAL=0");
    EXPECT_EQ(login["name"], name);
    EXPECT_EQ(login["connectfrom"], json::array({"localhost"}));
    EXPECT_NE(login["login"], "shopuser");
    const json dump = json::parse(started->dump.data);
    EXPECT_NE(started->dump.taskId, 0u);
    EXPECT_EQ(dump["database"], name);
    EXPECT_EQ(dump["username"], login["login"]);
    EXPECT_EQ(dump["password"], login["passwd"]);
    EXPECT_EQ(dump["host"], "localhost");
    EXPECT_EQ(dump["server"], "mysql");
    EXPECT_EQ(dump["compress"], true);
    EXPECT_TRUE(dump["random"].is_number_unsigned());

    answer(*agent, "QV.db.dump.status",
        {{"success", false}, {"detail", "Failed to create temp ini file"}, {"httpStatus", 500},
            {"random", dump["random"]}},
        started->dump.taskId, &RestApi1::Databases::qvcpDumpStatus);
    auto failed = httptest::jsonReplyOf(browser->next());
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.detail(), "Unable to dump database. Failed to create temp ini file");
    EXPECT_EQ(failed.body.find(login["passwd"].get<std::string>()), std::string::npos);

    const auto dropped = awaitAgent("QV.db.user.delete");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(json::parse(dropped->data)["login"], login["login"]);
    // A second answer for the finished task changes nothing.
    answer(*agent, "QV.db.dump.status", {{"success", false}, {"detail", "late"}}, started->dump.taskId,
        &RestApi1::Databases::qvcpDumpStatus);
}

// The dump command and its temporary login hold what the agent's handler
// reads of them; the login's removal carries no password.
TEST_P(RestDatabaseDump, TheDumpDocumentsHoldWhatTheirReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    connectAgent();
    auto browser = startDump(kAdminKey);
    auto started = loginAndDump();
    ASSERT_TRUE(started);
    const json dump = json::parse(started->dump.data);
    answer(*agent, "QV.db.dump.status",
        {{"success", false}, {"detail", "disk full"}, {"httpStatus", 500}, {"random", dump["random"]}},
        started->dump.taskId, &RestApi1::Databases::qvcpDumpStatus);
    httptest::jsonReplyOf(browser->next());
    const auto dropped = awaitAgent("QV.db.user.delete");
    ASSERT_TRUE(dropped);
    const json removal = json::parse(dropped->data);
    documentmembers::holdToDeclaration(declared, "QV.db.dump", {dump});
    documentmembers::holdToDeclaration(declared, "QV.db.user.create", {started->login});
    documentmembers::holdToDeclaration(declared, "QV.db.user.delete", {removal});
}

// Only the agent of the database's own server can end a waiting dump; an
// answer that claims success is not taken for one.
TEST_P(RestDatabaseDump, AnotherServersAnswerChangesNothing)
{
    connectAgent();
    connectOther();
    auto browser = startDump(kAdminKey);
    auto started = loginAndDump();
    ASSERT_TRUE(started);
    const uint32_t task = started->dump.taskId;
    answer(*other, "QV.db.dump.status", {{"success", false}, {"detail", "forged"}}, task,
        &RestApi1::Databases::qvcpDumpStatus);
    answer(*agent, "QV.db.dump.status", {{"status", true}}, task, &RestApi1::Databases::qvcpDumpStatus);
    answer(*agent, "QV.db.dump.status", {{"success", true}}, task, &RestApi1::Databases::qvcpDumpStatus);
    EXPECT_FALSE(browser->next(false, 0.5)) << "the request was answered";
    EXPECT_TRUE(QvcpTask::hasTask(task));

    answer(*agent, "QV.db.dump.status", {{"status", false}, {"msg", "disk full"}}, task,
        &RestApi1::Databases::qvcpDumpStatus);
    auto failed = httptest::jsonReplyOf(browser->next());
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.detail(), "Unable to dump database. disk full");
    EXPECT_FALSE(QvcpTask::hasTask(task));
}

// A temporary login the agent could not make fails the download; one that
// arrives after the request timed out is dropped at once, not left on the
// server.
TEST_P(RestDatabaseDump, ARefusedOrLateLoginLeavesNothingBehind)
{
    connectAgent();
    {
        auto browser = startDump(kAdminKey);
        const auto create = awaitAgent("QV.db.user.create");
        ASSERT_TRUE(create);
        const json login = json::parse(create->data);
        answer(*agent, "QV.db.user.create.status",
            {{"server", "mysql"}, {"name", login["name"]}, {"login", login["login"]}, {"status", false},
                {"msg", "Access denied"}},
            create->taskId, &Objects::Database::handleDbCreateUserStatus);
        auto refused = httptest::jsonReplyOf(browser->next());
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_EQ(refused.detail(), "Unable to dump database. Please try again later!");
    }

    QvcpHttpStorage::setTimeout(1);
    auto browser = startDump(kAdminKey);
    const auto create = awaitAgent("QV.db.user.create");
    ASSERT_TRUE(create);
    const json login = json::parse(create->data);
    auto timedOut = httptest::jsonReplyOf(browser->next(false, 10));
    EXPECT_EQ(timedOut.status, 408) << timedOut.body;
    answer(*agent, "QV.db.user.create.status",
        {{"server", "mysql"}, {"name", login["name"]}, {"login", login["login"]}, {"status", true}},
        create->taskId, &Objects::Database::handleDbCreateUserStatus);
    const auto dropped = awaitAgent("QV.db.user.delete");
    ASSERT_TRUE(dropped) << "the late login was kept";
    EXPECT_EQ(json::parse(dropped->data)["login"], login["login"]);
    qvtest::runFor(agent->loop, 0.1);
    agent->peerDrain();
    EXPECT_EQ(agent->received.find("QV.db.dump"), std::string::npos);
}

// Databases of sixteen contracts made at once, round after round: each is
// stored once with its login, none answered 500 for a conflict of the
// database.
TEST_P(RestDatabases, DatabasesMadeAtOnceAreAllStored)
{
    constexpr int kContracts = 16, kRounds = 3;
    for (int i = 0; i < kContracts; ++i)
        contract("wave" + std::to_string(i), 1);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Call> calls;
        for (int i = 0; i < kContracts; ++i) {
            const std::string n = std::to_string(round) + "x" + std::to_string(i);
            calls.push_back({kAdminKey, "POST", "/databases",
                             json{{"account", "wave" + std::to_string(i)},
                                  {"name", "d" + n},
                                  {"login", "u" + n},
                                  {"password", "Corr3ct horse"}}});
        }
        for (const Reply& r : callAtOnce(calls))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM DBS WHERE DB_NAME LIKE 'd" + std::to_string(round) + "x%'"),
                  uint64_t(kContracts));
    }
}

QV_SESSION_BACKENDS(RestDatabases);
QV_SESSION_BACKENDS(RestDatabaseDump);

} // namespace databases_test
