// The SSH keys of a web space over the REST API with API keys on SQLite and
// MariaDB: each request goes to the web server's agent (a live control
// connection the test answers for) and its answer becomes the client's;
// rights, shell access and the entry's checks are decided before anything
// is sent, and only the agent that was asked can answer.

#include "RestFixture.h"

#include "server/Agents/QvcpHttpStorage.h"

#include "SocketTestSupport.h"

#include <chrono>

namespace sshkeys_test {

using namespace resttest;

const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

class RestSshKeys : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (int customer : {1, 2, 3, 5})
            grant(customer, Rights::HOSTING_WEBSPACE);
    }
    void TearDown() override
    {
        if (other)
            Objects::Server::disconnect(other->conn);
        other.reset();
        RestAgentApi::TearDown();
    }

    // A contract of the customer on web server 1 with shell access (2:
    // "shell"), its system login "<name>sys" and the customer's right on it.
    void contract(const std::string& name, int customer, const std::string& shell = "2")
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PATH, HC_SHELLACCESS) "
             "VALUES (" + std::to_string(customer) + ", '" + name + "', 1, 100, '/var/www/" + name + "', " + shell + ")");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + id + ", '" +
             name + "sys', 0, 1, '/var/www/" + name + "')");
        for (const char* permission : {"0", "3"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id + ", 0)");
    }

    // Routes what the agent sends to the panel's control-protocol router.
    void route(qvcptest::LiveConnection& c)
    {
        c.conn->setAuthenticated(true);
        c.conn->setRequestCompleteCb([this](QvcpRequest& r) {
            qvcpRouter->route(r);
            ++routed;
        });
    }
    void connectRoutedAgent()
    {
        connectAgent();
        route(*agent);
    }

    // A request on its own connection, left waiting for the agent.
    std::unique_ptr<httptest::Client> start(const std::string& key, const std::string& method, const std::string& path,
        const std::optional<json>& body = std::nullopt)
    {
        auto c = std::make_unique<httptest::Client>(*server);
        const std::string text = body ? body->dump() : "";
        EXPECT_TRUE(c->send(httptest::jsonRequest(method, "/quintovale/api/v1" + path, "test",
            {"Authorization: Bearer " + key}, body ? httptest::bodyHeaders(text, "application/json") : "", text)));
        return c;
    }

    // The command of that name the agent gets while the panel handles the
    // request; both loops take turns on this thread.
    std::optional<qvcptest::WirePacket> commandFor(httptest::Client& c, const std::string& cmd)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            c.waitFor([] { return false; }, 0.02);
            for (const auto& p : agent->answers(1, 0.02))
                if (p.cmd == cmd)
                    return p;
        }
        return std::nullopt;
    }

    // `from` (the asked agent by default) sends `answer` for the command;
    // the client's reply (status 0 when none comes within `seconds`).
    Reply answered(httptest::Client& c, const qvcptest::WirePacket& command, const json& answer,
        qvcptest::LiveConnection* from = nullptr, double seconds = 10)
    {
        qvcptest::LiveConnection& peer = from ? *from : *agent;
        const int before = routed;
        peer.peerWrite(qvcptest::packet(command.cmd + ".status", answer.dump(), command.taskId));
        qvtest::runUntil(peer.loop, [&] { return routed > before; }, 10);
        return httptest::jsonReplyOf(c.next(false, seconds));
    }

    int routed = 0;
    std::unique_ptr<qvcptest::LiveConnection> other;
};

TEST_P(RestSshKeys, EachRequestIsTheAgentsCommandAndItsAnswerTheClients)
{
    contract("c200web", 3);
    connectRoutedAgent();

    // A list with keys: the agent's entries.
    auto reply = start(kC200Key, "GET", "/webspace/c200web/ssh");
    auto cmd = commandFor(*reply, "QV.ssh.key.list");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(json::parse(cmd->data), (json{{"account", "c200web"}, {"path", "/var/www/c200web"}, {"user", "c200websys"}}));
    const json entry = {{"key", kKey}, {"comment", "laptop"}, {"identifier", "AbC-_1"}};
    Reply r = answered(*reply, *cmd, {{"success", true}, {"data", {entry}}, {"random", 5}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc, (json{{"success", true}, {"data", {entry}}}));

    // No keys: 204.
    reply = start(kC200Key, "GET", "/webspace/c200web/ssh");
    cmd = commandFor(*reply, "QV.ssh.key.list");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(answered(*reply, *cmd, {{"success", true}, {"data", json::array()}}).status, 204);

    // A listing the agent could not read: 200 with its detail.
    reply = start(kC200Key, "GET", "/webspace/c200web/ssh");
    cmd = commandFor(*reply, "QV.ssh.key.list");
    ASSERT_TRUE(cmd);
    r = answered(*reply, *cmd, {{"success", false}, {"detail", "Failed to open authorized_keys file."}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.doc, (json{{"success", false}, {"detail", "Failed to open authorized_keys file."}}));

    // An added key goes as the checked entry, every flag spelt out.
    reply = start(kC200Key, "POST", "/webspace/c200web/ssh",
        json{{"key", kKey}, {"comment", "ci"}, {"options", {{"no-pty", true}, {"command", "uptime"}}}});
    cmd = commandFor(*reply, "QV.ssh.key.add");
    ASSERT_TRUE(cmd);
    const json sent = json::parse(cmd->data);
    EXPECT_EQ(sent["new"]["key"], kKey);
    EXPECT_EQ(sent["new"]["comment"], "ci");
    EXPECT_EQ(sent["new"]["options"]["no-pty"], true);
    EXPECT_EQ(sent["new"]["options"]["restrict"], false);
    EXPECT_EQ(sent["new"]["options"]["command"], "uptime");
    EXPECT_EQ(answered(*reply, *cmd, {{"success", true}}).status, 204);

    // What the agent writes, the panel sends: a marker comment ending in a
    // backslash, networks and names in from.
    const json from = {"10.0.0.0/8", "!192.0.2.1", "*.example.org", "2001:db8::/32"};
    reply = start(kC200Key, "POST", "/webspace/c200web/ssh",
        json{{"key", kKey}, {"comment", "C:\\keys\\"}, {"options", {{"from", from}}}});
    cmd = commandFor(*reply, "QV.ssh.key.add");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(json::parse(cmd->data)["new"]["comment"], "C:\\keys\\");
    EXPECT_EQ(json::parse(cmd->data)["new"]["options"]["from"], from);
    EXPECT_EQ(answered(*reply, *cmd, {{"success", true}}).status, 204);

    // A replaced key the agent does not find: its 404 and detail.
    reply = start(kC200Key, "PATCH", "/webspace/c200web/ssh/AbC-_1", json{{"key", kKey}});
    cmd = commandFor(*reply, "QV.ssh.key.edit");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(json::parse(cmd->data)["ident"], "AbC-_1");
    r = answered(*reply, *cmd,
        {{"success", false}, {"detail", "Key not found in authorized_keys file"}, {"httpStatus", 404}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.doc, (json{{"success", false}, {"detail", "Key not found in authorized_keys file"}}));

    reply = start(kC200Key, "DELETE", "/webspace/c200web/ssh/AbC-_1");
    cmd = commandFor(*reply, "QV.ssh.key.del");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(json::parse(cmd->data), (json{{"account", "c200web"}, {"path", "/var/www/c200web"},
        {"user", "c200websys"}, {"ident", "AbC-_1"}}));
    EXPECT_EQ(answered(*reply, *cmd, {{"success", true}}).status, 204);
}

// Everything refused here is refused before the agent hears of it.
TEST_P(RestSshKeys, RightsShellAccessAndTheEntrysChecksComeFirst)
{
    contract("c200web", 3);
    contract("c200none", 3, "0");
    contract("c200scp", 3, "1");
    contract("c400web", 5);
    // A contract of C200 on which its customer holds no SSH key right.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PATH, HC_SHELLACCESS) "
         "VALUES (3, 'c200other', 1, 100, '/var/www/c200other', 2)");
    const std::string otherId = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='c200other'");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + otherId +
         ", 'c200othersys', 0, 1, '/var/www/c200other')");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (3, 2, 0, 1, " + otherId + ", 0)");

    // Not connected yet.
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/ssh").status, 503);
    connectRoutedAgent();

    struct Case {
        const char* what;
        const std::string& key;
        const char* method;
        std::string path;
        std::optional<json> body;
        int status;
    } cases[] = {
        {"another customer's web space", kC200Key, "GET", "/webspace/c400web/ssh", std::nullopt, 404},
        {"another customer's web space, adding", kC200Key, "POST", "/webspace/c400web/ssh", json{{"key", kKey}}, 404},
        {"a read-only key adds", kReadOnlyKey, "POST", "/webspace/c200web/ssh", json{{"key", kKey}}, 401},
        {"a read-only key replaces", kReadOnlyKey, "PATCH", "/webspace/c200web/ssh/abcdef", json{{"key", kKey}}, 401},
        {"a read-only key deletes", kReadOnlyKey, "DELETE", "/webspace/c200web/ssh/abcdef", std::nullopt, 401},
        {"no shell access", kC200Key, "GET", "/webspace/c200none/ssh", std::nullopt, 403},
        {"no shell access, adding", kC200Key, "POST", "/webspace/c200none/ssh", json{{"key", kKey}}, 403},
        {"no shell access, deleting", kC200Key, "DELETE", "/webspace/c200none/ssh/abcdef", std::nullopt, 403},
        {"a web space without the key right", kC200Key, "GET", "/webspace/c200other/ssh", std::nullopt, 404},
        {"no such web space", kC200Key, "GET", "/webspace/nosuch/ssh", std::nullopt, 404},
        {"identifier too long", kC200Key, "DELETE", "/webspace/c200web/ssh/abcdefg", std::nullopt, 404},
        {"identifier with a slash", kC200Key, "DELETE", "/webspace/c200web/ssh/ab%2Fcd", std::nullopt, 404},
        {"identifier with a plus", kC200Key, "DELETE", "/webspace/c200web/ssh/ab+cd", std::nullopt, 404},
        {"a second line in the key", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey + "\nssh-ed25519 AAAA"}}, 400},
        {"options before the key", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", "command=\"/bin/sh\" " + kKey}}, 400},
        {"a key that decodes to none", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", "ssh-ed25519 bm90IGEga2V5"}}, 400},
        {"a newline in an environment", kC200Key, "PATCH", "/webspace/c200web/ssh/abcdef",
         json{{"key", kKey}, {"options", {{"environment", {"A=1\nB=2"}}}}}, 400},
        {"a final backslash in a command", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey}, {"options", {{"command", "ls \\"}}}}, 400},
        // sshd would admit the second key, with a command begun in the
        // first key's comment.
        {"a key smuggled behind another", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey + " laptop;id\" " + kKey},
             {"options", {{"environment", {"A=x\\\\"}}, {"from", {"", "command="}}}}},
         400},
        {"two final backslashes in a from pattern", kC200Key, "PATCH", "/webspace/c200web/ssh/abcdef",
         json{{"key", kKey}, {"options", {{"from", {"10.0.0.1\\\\"}}}}}, 400},
        // sshd refuses the key over one "from" pattern it cannot read.
        {"an empty from pattern", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey}, {"options", {{"from", {"10.0.0.0/8", ""}}}}}, 400},
        {"a lone negation in from", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey}, {"options", {{"from", {"!"}}}}}, 400},
        {"a from network with host bits set", kC200Key, "PATCH", "/webspace/c200web/ssh/abcdef",
         json{{"key", kKey}, {"options", {{"from", {"192.0.2.1/24"}}}}}, 400},
        {"an option the panel does not know", kC200Key, "POST", "/webspace/c200web/ssh",
         json{{"key", kKey}, {"options", {{"cert-authority", true}}}}, 400},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    }
    EXPECT_TRUE(agent->answers(1, 0.5).empty()) << "something reached the agent";

    // scponly may.
    auto reply = start(kC200Key, "GET", "/webspace/c200scp/ssh");
    auto cmd = commandFor(*reply, "QV.ssh.key.list");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(answered(*reply, *cmd, {{"success", true}}).status, 204);
}

// An agent answers only what it was asked: another server's agent or an
// unknown task ends no request and reads nothing; a malformed answer of the
// asked agent ends it with 500 (its task's time-out was stopped when the
// answer found it).
TEST_P(RestSshKeys, OnlyTheAskedAgentEndsTheRequest)
{
    contract("c200web", 3);
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web2', 1)");
    connectRoutedAgent();
    other = std::make_unique<qvcptest::LiveConnection>();
    Objects::Server::get(*conn, 2, "en")->connected(*conn, other->conn, json::object());
    route(*other);

    auto reply = start(kC200Key, "GET", "/webspace/c200web/ssh");
    auto cmd = commandFor(*reply, "QV.ssh.key.list");
    ASSERT_TRUE(cmd);
    const json forged = {{"success", true}, {"data", {{{"key", "forged"}, {"identifier", "forged"}}}}};
    EXPECT_EQ(answered(*reply, *cmd, forged, other.get(), 0.5).status, 0);
    EXPECT_TRUE(QvcpTask::hasTask(cmd->taskId));
    qvcptest::WirePacket unknown = *cmd;
    unknown.taskId = cmd->taskId + 1;
    EXPECT_EQ(answered(*reply, unknown, forged, nullptr, 0.5).status, 0);
    const json real = {{"success", true}, {"data", {{{"key", kKey}, {"identifier", "AbC-_1"}}}}};
    Reply r = answered(*reply, *cmd, real);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("forged"), std::string::npos);
    EXPECT_FALSE(QvcpTask::hasTask(cmd->taskId));

    for (const json& malformed : {json::array(), json{{"success", "yes"}}, json{{"success", true}, {"httpStatus", "x"}},
             json{{"success", false}, {"httpStatus", 99}}}) {
        reply = start(kC200Key, "GET", "/webspace/c200web/ssh");
        cmd = commandFor(*reply, "QV.ssh.key.list");
        ASSERT_TRUE(cmd);
        r = answered(*reply, *cmd, malformed);
        EXPECT_EQ(r.status, 500) << malformed.dump() << " " << r.body;
        EXPECT_FALSE(QvcpTask::hasTask(cmd->taskId));
    }
}

QV_ON_BOTH_BACKENDS(RestSshKeys);

} // namespace sshkeys_test
