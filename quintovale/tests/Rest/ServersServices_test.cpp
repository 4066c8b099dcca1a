// The mail, FTP, name-server and backup settings below a managed server
// over real HTTP with API keys on SQLite and MariaDB: switching each service
// to management sends the panel host's agent (logged in over a socket pair)
// its configuration, certificates cross by encrypted id, and the refusals
// leave every service as it was.

#include "AnsweringAgent.h"
#include "RestFixture.h"

#include "common/Crypt.h"

#include "server/Agents/AgentAnswers.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/UUID.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace serversservices_test {

using namespace resttest;

namespace {

const char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\nkey5\n-----END PRIVATE KEY-----\n";

// The ids the administrator's key reads and writes.
struct AdminIds : UserInfo {
    explicit AdminIds(const std::string& salt) { _cryptosalt = salt; }
};

// One service below /servers/localhost: its path, the agent's report that
// makes it found, the change that hands it to the panel, the command that
// carries its configuration, and a query that shows what is stored.
struct Service {
    const char* name;
    const char* path;
    std::function<void(Objects::Server&, DB::Connection&)> report;
    json managing;
    const char* command;
    const char* stored;
};

json nestedLists(size_t depth)
{
    return json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

std::vector<Service> services()
{
    return {
        {"imap", "/mail/imap",
            [](Objects::Server& s, DB::Connection& c) {
                Objects::ImapServer::parseSysinfo(s, c,
                    json::array({{{"type", "dovecot"}, {"binversion", "2.3.19"}, {"config", "/etc/dovecot"},
                        {"units", {{"dovecot", "dovecot.service"}}}}}));
            },
            json{{"managed", true}, {"hostname", "imap.example.org"}}, "QV.popimap.configure",
            "SELECT PI_MANAGED || ':' || COALESCE(PI_HOSTNAME, '-') FROM POP3IMAPSERVERS"},
        {"smtp", "/mail/smtp",
            [](Objects::Server& s, DB::Connection& c) {
                Objects::SmtpServer::parseSysinfo(s, c,
                    json::array({{{"type", "postfix"}, {"binversion", "3.7.2"}, {"config", "/etc/postfix"},
                        {"units", {{"postfix", "postfix@-.service"}}}}}),
                    -1);
            },
            json{{"managed", true}, {"hostname", "smtp.example.org"}}, "QV.smtp.configure",
            "SELECT MS_MANAGED || ':' || COALESCE(MS_HOSTNAME, '-') FROM MAILSERVERS"},
        {"ftp", "/ftp",
            [](Objects::Server& s, DB::Connection& c) {
                Objects::FtpServer::parseSysinfo(s, c,
                    json::array({{{"type", "proftpd"}, {"binversion", "1.3.8"}, {"config", "/etc/proftpd/proftpd.conf"},
                        {"units", {{"proftpd", "proftpd.service"}}}}}));
            },
            json{{"managed", true}, {"maxConnections", 40}}, "QV.ftp.configure",
            "SELECT FTP_MANAGED || ':' || FTP_MAXCONN FROM FTPSERVERS"},
        {"dns", "/dns",
            [](Objects::Server& s, DB::Connection& c) {
                Objects::DnsServer::parseSysinfo(s, c,
                    json::array({{{"type", "bind"}, {"binversion", "9.18.28"}, {"config", "/etc/bind/named.conf"},
                        {"features", 1}, {"units", {{"bind", "named.service"}}}}}));
            },
            json{{"managed", true}, {"ips", {"192.0.2.30"}}}, "QV.dns.configure",
            "SELECT NS_MANAGED || ':' || NS_CONFIGVERSION FROM NAMESERVERS"},
    };
}

class RestServersServices : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
        // The agents' status answers, as the panel routes them; a parked
        // change times out on the server's loop.
        AgentAnswers::addRoutes(*qvcpRouter);
        QvcpTask::init(server->loop);
        grant(2, Rights::SERVER_SERVERS);
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (9, 'web9', 1)",
                 "INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (3, 1, 'eth0')",
                 "INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (4, 9, 'eth0')",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (30, 1, 3, 4, '192.0.2.30', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (31, 1, 3, 6, '2001:db8::31', 64, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (32, 1, 3, 4, '192.0.2.32', 24, 0)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (90, 9, 4, 4, '192.0.2.90', 24, 1)",
             })
            exec(sql);
        const std::string key = Crypt::encrypt(kKeyPem);
        auto s = conn->prepare(
            "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_KEY, SSL_CUSTOMERID, SSL_OWNERID, SSL_STATUS) "
            "VALUES (5, 'files.example.org', 'crt5', :1, 1, 1, 2)");
        s->bindString(key.c_str());
        s->execute();
    }
    void TearDown() override
    {
        // A change still parked goes before its server and connection.
        std::vector<uint32_t> parked;
        {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            for (const auto& entry : QvcpTask::_tasksList)
                parked.push_back(entry.first);
        }
        for (uint32_t id : parked)
            QvcpTask::removeTask(id);
        QvcpHttpStorage::setTimeout(30);
        Objects::Server::disconnect(link.conn);
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    // The panel host's agent logs in and reports every service.
    Objects::Server::Ptr agentReports()
    {
        auto server = Objects::Server::get(*conn, 1ul, "en");
        server->connected(*conn, link.conn, json::object());
        agent.emplace(link, *qvcpRouter);
        for (const Service& s : services())
            s.report(*server, *conn);
        sent("");
        return server;
    }

    // The packets named cmd that reached the agent's end so far (all of
    // them are taken).
    std::vector<json> sent(const std::string& cmd)
    {
        if (agent)
            return agent->sent(cmd);
        std::vector<json> out;
        link.peerDrain();
        qvcptest::WirePacket p;
        while (qvcptest::takePacket(link.received, p))
            if (p.cmd == cmd)
                out.push_back(json::parse(p.data));
        return out;
    }

    // A PATCH waits for the agent's answer to the configuration it sends:
    // the agent's end answers it (AnsweringAgent) while the request waits.
    // Other requests go as they are.
    Reply call(const std::string& key, const std::string& method, const std::string& path,
        const std::optional<json>& body = std::nullopt, const std::vector<std::string>& extra = {})
    {
        if (method != "PATCH" || !agent)
            return RestApi::call(key, method, path, body, extra);
        std::vector<std::string> headers{"Authorization: Bearer " + key};
        headers.insert(headers.end(), extra.begin(), extra.end());
        const std::string text = body ? body->dump() : "";
        httptest::Client c(*server);
        return agent->exchange(c, httptest::jsonRequest(method, "/quintovale/api/v1" + path, "test", headers,
            body ? httptest::bodyHeaders(text, "application/json") : "", text));
    }

    std::string adminSalt()
    {
        const std::string own = text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1");
        return own.empty() ? UserInfo::fallbackSalt(*conn) : own;
    }

    std::string storedOf(const std::vector<Service>& list)
    {
        std::string out;
        for (const Service& s : list)
            out += text(s.stored) + ";";
        return out;
    }

    qvcptest::LiveConnection link;
    std::optional<AnsweringAgent> agent;
};

} // namespace

TEST_P(RestServersServices, HandingAServiceToThePanelSendsItsConfiguration)
{
    agentReports();
    for (const Service& s : services()) {
        SCOPED_TRACE(s.name);
        const std::string path = std::string("/servers/localhost") + s.path;
        Reply before = get(kAdminKey, path);
        ASSERT_EQ(before.status, 200) << before.body;
        EXPECT_EQ(before.doc["data"]["managed"], false) << before.body;

        Reply managed = call(kAdminKey, "PATCH", path, s.managing);
        ASSERT_EQ(managed.status, 204) << managed.body;
        EXPECT_EQ(sent(s.command).size(), 1u);
        EXPECT_EQ(text(s.stored).substr(0, 2), "1:");

        Reply after = get(kAdminKey, path);
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_EQ(after.doc["data"]["managed"], true) << after.body;

        // Management stays on; nothing goes out for the refusal.
        const std::string stored = text(s.stored);
        Reply off = call(kAdminKey, "PATCH", path, json{{"managed", false}});
        EXPECT_EQ(off.status, 400) << off.body;
        EXPECT_NE(off.body.find("Disabling of this service not possible."), std::string::npos) << off.body;
        EXPECT_EQ(text(s.stored), stored);
        EXPECT_TRUE(sent(s.command).empty());
    }
    EXPECT_EQ(text("SELECT FTP_MAXCONN FROM FTPSERVERS"), "40");
    EXPECT_EQ(text("SELECT MS_HOSTNAME FROM MAILSERVERS"), "smtp.example.org");
}

// A change that cannot reach the agent is not stored: the service would
// run other settings than the panel shows.
TEST_P(RestServersServices, WithTheAgentAwayAChangeIsRefusedAndNothingIsStored)
{
    agentReports();
    Objects::Server::disconnect(link.conn);
    const std::vector<Service> list = services();
    const std::string before = storedOf(list);
    for (const Service& s : list) {
        SCOPED_TRACE(s.name);
        Reply r = call(kAdminKey, "PATCH", std::string("/servers/localhost") + s.path, s.managing);
        EXPECT_EQ(r.status, 503) << r.body;
    }
    EXPECT_EQ(storedOf(list), before);
}

// An agent that goes away between the save's check and the COMMIT misses
// the configuration: the change is stored and answered at once, nothing is
// left parked, and the FTP service's revision, left ahead of the agent's,
// brings the agent the configuration with its next report after its login.
TEST_P(RestServersServices, AChangeTheAgentMissedGoesOutWithItsNextReport)
{
    auto server = agentReports();
    // Stands in for the agent, there for the save's check and its unit
    // watch but gone when the configuration goes out; back to the registry
    // whatever the test's outcome.
    struct AwayAtTheSend {
        AwayAtTheSend(std::vector<std::string>& missed, std::string command)
        {
            Objects::AgentOutbox::setLink([&missed, command](uint64_t, const QvcpPacket& p) {
                if (p.getCmd() != command)
                    return true;
                missed.push_back(p.getCmd());
                return false;
            });
        }
        ~AwayAtTheSend() { Objects::AgentOutbox::setLink(nullptr); }
    };
    const std::vector<Service> list = services();
    const Service& s = *std::find_if(list.begin(), list.end(), [](const Service& x) { return x.name == std::string("ftp"); });
    std::vector<std::string> missed;
    Reply r;
    {
        AwayAtTheSend away(missed, s.command);
        r = call(kAdminKey, "PATCH", std::string("/servers/localhost") + s.path, s.managing);
    }
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(missed, std::vector<std::string>{s.command});
    EXPECT_EQ(text(s.stored), "1:40");
    EXPECT_TRUE(sent(s.command).empty());
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << "a missed change leaves no request parked";
    }

    s.report(*server, *conn);
    const std::vector<json> resent = sent(s.command);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0]["maxconn"], 40);
}

// The certificate of a service is the caller's encrypted id, both ways; the
// stored number is no such id and selects nothing.
TEST_P(RestServersServices, CertificatesCrossByEncryptedId)
{
    agentReports();
    const AdminIds ids(adminSalt());
    const std::string certificate = ids.encryptId(5);
    ASSERT_NE(certificate, "5");
    for (const Service& s : services()) {
        if (std::string(s.name) == "dns")
            continue;
        SCOPED_TRACE(s.name);
        const std::string path = std::string("/servers/localhost") + s.path;
        json body = s.managing;
        body["tls"] = {{"enabled", true}, {"certificate", certificate}};
        Reply managed = call(kAdminKey, "PATCH", path, body);
        ASSERT_EQ(managed.status, 204) << managed.body;
        const std::vector<json> configurations = sent(s.command);
        ASSERT_EQ(configurations.size(), 1u);
        EXPECT_NE(configurations[0].dump().find("crt5"), std::string::npos) << configurations[0].dump();

        Reply shown = get(kAdminKey, path);
        ASSERT_EQ(shown.status, 200) << shown.body;
        EXPECT_EQ(shown.doc["data"]["tls"]["certificate"]["id"], certificate) << shown.body;
        EXPECT_EQ(shown.body.find("key5"), std::string::npos) << shown.body;
        expectNoCredential(shown);

        // The bare number and text that is no id become 0, which names no
        // certificate; another salt's id of 5 is some other number, whose
        // certificate the caller does not have.
        const std::pair<json, int> others[] = {
            {json(5), 400}, {json("nothing"), 400}, {json(AdminIds("c400salt").encryptId(5)), 404}};
        for (const auto& [other, status] : others) {
            SCOPED_TRACE(other.dump());
            body["tls"]["certificate"] = other;
            Reply refused = call(kAdminKey, "PATCH", path, body);
            EXPECT_EQ(refused.status, status) << refused.body;
            EXPECT_TRUE(sent(s.command).empty());
        }
        EXPECT_EQ(get(kAdminKey, path).doc["data"]["tls"]["certificate"]["id"], certificate);
    }
}

TEST_P(RestServersServices, TheSmtpServiceShowsEveryFoundAddressOnRequest)
{
    agentReports();
    Reply plain = get(kAdminKey, "/servers/localhost/mail/smtp");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_FALSE(plain.doc["data"].contains("ips") && plain.doc["data"]["ips"].contains("available")) << plain.body;

    Reply withIps = get(kAdminKey, "/servers/localhost/mail/smtp?show=ips");
    ASSERT_EQ(withIps.status, 200) << withIps.body;
    const json& available = withIps.doc["data"]["ips"]["available"];
    ASSERT_EQ(available.size(), 2u) << withIps.body;
    EXPECT_NE(available.dump().find("192.0.2.30"), std::string::npos) << withIps.body;
    EXPECT_NE(available.dump().find("2001:db8::31"), std::string::npos) << withIps.body;
    // Neither an address that is gone nor another server's.
    EXPECT_EQ(withIps.body.find("192.0.2.32"), std::string::npos) << withIps.body;
    EXPECT_EQ(withIps.body.find("192.0.2.90"), std::string::npos) << withIps.body;
}

// DKIM is offered where the agent reported a signer: switched on without
// one it is refused, not stored as off and answered as done; once the
// report names OpenDKIM, the same request switches it on and the
// configuration carries it.
TEST_P(RestServersServices, DkimIsSwitchedOnOnlyWhereTheAgentReportedItsSigner)
{
    auto server = agentReports();
    const json on = {{"managed", true}, {"dkim", {{"enabled", true}}}};
    Reply refused = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"dkim", {{"enabled", "DKIM not available."}}}})) << refused.body;
    EXPECT_EQ(text("SELECT MS_MANAGED FROM MAILSERVERS"), "0");
    EXPECT_TRUE(sent("QV.smtp.configure").empty());

    Objects::SmtpServer::parseSysinfo(*server, *conn,
        json::array({{{"type", "postfix"}, {"binversion", "3.7.2"}, {"config", "/etc/postfix"}, {"dkim", "2.11.0"},
            {"units", {{"postfix", "postfix@-.service"}, {"dkim", "opendkim.service"}}}}}),
        -1);
    EXPECT_EQ(text("SELECT SF_SOFTWARE || ':' || SF_VERSION || ':' || SF_ENABLED FROM SERVICEFEATURES WHERE "
                   "SF_FEATURE='DKIM'"),
        "OpenDKIM:2.11.0:0");
    Reply enabled = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    ASSERT_EQ(enabled.status, 204) << enabled.body;
    EXPECT_EQ(text("SELECT SF_ENABLED FROM SERVICEFEATURES WHERE SF_FEATURE='DKIM'"), "1");
    const std::vector<json> configs = sent("QV.smtp.configure");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0]["dkim"], true) << configs[0].dump();
    Reply shown = get(kAdminKey, "/servers/localhost/mail/smtp");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.doc["data"]["dkim"]["enabled"], true) << shown.body;
}

// SRS is offered where the agent reported a rewriting daemon, as DKIM is:
// switched on without one it is refused with the reason, and nothing is
// stored or sent; once the report names one, the same request switches it
// on and the configuration carries it.
TEST_P(RestServersServices, SrsIsSwitchedOnOnlyWhereTheAgentReportedItsDaemon)
{
    auto server = agentReports();
    const json on = {{"managed", true}, {"srs", {{"enabled", true}}}};
    Reply refused = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"srs", {{"enabled", "SRS not available."}}}})) << refused.body;
    EXPECT_EQ(text("SELECT MS_MANAGED FROM MAILSERVERS"), "0");
    EXPECT_TRUE(sent("QV.smtp.configure").empty());

    Objects::SmtpServer::parseSysinfo(*server, *conn,
        json::array({{{"type", "postfix"}, {"binversion", "3.7.2"}, {"config", "/etc/postfix"}, {"srs", "1.12"},
            {"units", {{"postfix", "postfix@-.service"}, {"srs", "postsrsd.service"}}}}}),
        -1);
    Reply enabled = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    ASSERT_EQ(enabled.status, 204) << enabled.body;
    EXPECT_EQ(text("SELECT SF_ENABLED FROM SERVICEFEATURES WHERE SF_FEATURE='SRS'"), "1");
    const std::vector<json> configs = sent("QV.smtp.configure");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0]["srs"], true) << configs[0].dump();
}

// DANE likewise: a Postfix the agent did not report with its DANE client
// would keep sending as before while the switch said otherwise.
TEST_P(RestServersServices, DaneIsSwitchedOnOnlyWhereTheAgentReportedPostfixsDaneClient)
{
    auto server = agentReports();
    const json on = {{"managed", true}, {"dane", {{"enabled", true}}}};
    Reply refused = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"dane", {{"enabled", "DANE not available."}}}})) << refused.body;
    EXPECT_TRUE(sent("QV.smtp.configure").empty());

    Objects::SmtpServer::parseSysinfo(*server, *conn,
        json::array({{{"type", "postfix"}, {"binversion", "3.7.2"}, {"config", "/etc/postfix"}, {"dane", true},
            {"units", {{"postfix", "postfix@-.service"}}}}}),
        -1);
    Reply enabled = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", on);
    ASSERT_EQ(enabled.status, 204) << enabled.body;
    EXPECT_EQ(text("SELECT SF_ENABLED FROM SERVICEFEATURES WHERE SF_FEATURE='DANE'"), "1");
    const std::vector<json> configs = sent("QV.smtp.configure");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0]["dane"], true) << configs[0].dump();
}

// A change of a service waits for the agent's answer to its configuration:
// the agent's refusal (a daemon that would not start, a check that failed)
// is the answer's 409 with the agent's text and the service's status, and
// a change the agent takes is 204.
TEST_P(RestServersServices, TheAgentsRefusalIsTheChangesAnswer)
{
    agentReports();
    const std::string why = "dovecot is not running and did not start: Fatal: Can't load ssl_cert";
    const std::map<std::string, std::string> statusOf = {
        {"imap", "SELECT PI_STATUS || ':' || PI_STATUSMSG FROM POP3IMAPSERVERS"},
        {"smtp", "SELECT MS_STATUS || ':' || MS_STATUSMSG FROM MAILSERVERS"},
        {"ftp", "SELECT FTP_STATUS || ':' || FTP_STATUSMSG FROM FTPSERVERS"},
        {"dns", "SELECT NS_STATUS || ':' || NS_STATUSMSG FROM NAMESERVERS"},
    };
    for (const Service& s : services()) {
        SCOPED_TRACE(s.name);
        const std::string path = std::string("/servers/localhost") + s.path;
        agent->verdict = [&](const json& data) {
            return json{{"server", data.value("server", "")}, {"status", false}, {"msg", why}};
        };
        Reply refused = call(kAdminKey, "PATCH", path, s.managing);
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_NE(refused.body.find(why), std::string::npos) << refused.body;
        EXPECT_NE(text(statusOf.at(s.name)).find(why), std::string::npos) << text(statusOf.at(s.name));
        EXPECT_EQ(sent(s.command).size(), 1u);

        // Taken the next time; the revision the agent confirms is stored.
        agent->verdict = &AnsweringAgent::taken;
        json again = s.managing;
        again.erase("managed");
        if (std::string(s.name) == "ftp")
            again["maxConnections"] = 41;
        else if (std::string(s.name) == "dns")
            again["ips"] = json::array({"192.0.2.30", "2001:db8::31"});
        else
            again["hostname"] = std::string("other.") + s.name + ".example.org";
        Reply done = call(kAdminKey, "PATCH", path, again);
        EXPECT_EQ(done.status, 204) << done.body;
        EXPECT_EQ(sent(s.command).size(), 1u);
    }
}

// An answer of another family with the parked change's task (the FTP
// server's answer to the SMTP server's command) ends nothing: the change
// waits for its own answer, and without one it times out.
TEST_P(RestServersServices, AnAnswerOfAnotherServiceDoesNotEndTheChange)
{
    agentReports();
    QvcpHttpStorage::setTimeout(1);
    agent->answerAs = [](const std::string&) { return std::string("QV.ftp.configure.status"); };
    Reply r = call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", json{{"managed", true}});
    EXPECT_EQ(r.status, 408) << r.body;
    EXPECT_EQ(sent("QV.smtp.configure").size(), 1u);
}

// A new default SPF record reaches the zones: the hosts of the mail
// service without an SPF record of their own are journalled again and the
// journal goes to the managed name server after the answer. A change of
// another setting journals nothing.
TEST_P(RestServersServices, ANewDefaultSpfRecordGoesToTheNameServers)
{
    agentReports();
    ASSERT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", true}, {"ips", {"192.0.2.30"}}})
                  .status,
        204);
    ASSERT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", json{{"managed", true}}).status, 204);
    const std::string ns = text("SELECT NS_ID FROM NAMESERVERS");
    const std::string ms = text("SELECT MS_ID FROM MAILSERVERS");
    for (const std::string& sql : {
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME, DT_PRISRV) VALUES (4, 'mail', " + ns + ")",
             std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (41, 'spf.example', 4, 1)"),
             "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_MAILSERVERID) VALUES (410, 41, '', " + ms + ")",
             "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_MAILSERVERID) VALUES (411, 41, 'own', " + ms + ")",
             std::string("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) VALUES (41, 'own', 16, "
                         "'v=spf1 a -all')"),
         })
        exec(sql);
    exec("DELETE FROM OBJECTLOG");
    sent("");

    ASSERT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", json{{"maxSize", 30}}).status, 204);
    EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG"), "0");
    EXPECT_TRUE(sent("QV.dns.update").empty());

    ASSERT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/mail/smtp", json{{"defaultSpfRecord", "v=spf1 mx -all"}})
                  .status,
        204);
    EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG"), "1");
    EXPECT_EQ(text("SELECT OL_OBJID FROM OBJECTLOG"), "410");
    EXPECT_EQ(text("SELECT OL_SRVID FROM OBJECTLOG"), ns);
    EXPECT_FALSE(sent("QV.dns.update").empty());
}

// A name server handed to the panel becomes usable in DNS templates: the
// live sessions of the caller's customer are told to reload their rights,
// once, and not for a later change of the addresses.
TEST_P(RestServersServices, HandingTheNameServerToThePanelRefreshesTheCustomersSessions)
{
    agentReports();
    const std::string uuidText = "0b8f4a3e-2f7c-4c1e-9a55-6d1c2e3f4a5b";
    exec("INSERT INTO SESSIONS (S_CUSTOMERID, S_USERTYPE, S_USERID, S_FREE, S_RANDOM, S_UUID) VALUES (1, 0, 1, 0, 7, "
         "'" + uuidText + "')");
    EventLoop loop;
    std::vector<std::function<void()>> queued;
    msgBus.init(&loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    const UUID uuid(uuidText);
    std::vector<json> pushed;
    auto handle = msgBus.connect(MessageBusTypes::WebSessionPush, uuid,
        [&](json payload, QvMessageBus::status&) { pushed.push_back(std::move(payload)); });
    auto deliver = [&] {
        msgBus.eventAvailable();
        for (auto& job : queued)
            job();
        queued.clear();
    };

    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", true}, {"ips", {"192.0.2.30"}}})
                  .status,
        204);
    deliver();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0], json({{"cmd", "/app/perm"}, {"data", json::object()}}));

    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/dns", json{{"ips", {"192.0.2.30", "2001:db8::31"}}}).status,
        204);
    deliver();
    EXPECT_EQ(pushed.size(), 1u);
    msgBus.disconnect(MessageBusTypes::WebSessionPush, uuid, handle);
    msgBus.shutdown();
}

// The name server's update key is made by the panel when management is
// switched on and stored encrypted; no answer carries it in any form.
TEST_P(RestServersServices, TheNameServerShowsItsAddressesAndNeverItsKey)
{
    agentReports();
    Reply before = get(kAdminKey, "/servers/localhost/dns");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.doc["data"]["otherIps"].size(), 2u) << before.body;

    ASSERT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", true}, {"ips", {"192.0.2.30"}}})
                  .status,
        204);
    const std::vector<json> configurations = sent("QV.dns.configure");
    ASSERT_EQ(configurations.size(), 1u);
    const std::string stored = text("SELECT NS_TSIG FROM NAMESERVERS");
    ASSERT_FALSE(stored.empty());
    const std::string key = Crypt::decrypt(stored);
    ASSERT_GE(key.size(), 16u);

    Reply shown = get(kAdminKey, "/servers/localhost/dns");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.doc["data"]["ips"].size(), 1u) << shown.body;
    ASSERT_EQ(shown.doc["data"]["otherIps"].size(), 1u) << shown.body;
    EXPECT_EQ(shown.doc["data"]["otherIps"][0]["address"], "2001:db8::31") << shown.body;
    EXPECT_EQ(shown.body.find(stored), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find(key), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find("tsig"), std::string::npos) << shown.body;
}

TEST_P(RestServersServices, RefusalsLeaveEveryServiceAsItWas)
{
    agentReports();
    const std::vector<Service> list = services();
    const std::string before = storedOf(list);
    struct Case {
        const std::string& key;
        const char* method;
        const char* path;
        std::optional<json> body;
        int status;
    } cases[] = {
        // Without the server right; on a server the caller may not manage;
        // a host id of no server; a server without these services.
        {kC200Key, "GET", "/servers/localhost/mail/imap", std::nullopt, 401},
        {kC200Key, "PATCH", "/servers/localhost/dns", json{{"managed", true}}, 401},
        {kReadOnlyKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}}, 401},
        {kResellerKey, "GET", "/servers/localhost/mail/smtp", std::nullopt, 404},
        {kResellerKey, "PATCH", "/servers/localhost/mail/smtp", json{{"managed", true}}, 404},
        {kResellerKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}}, 404},
        {kResellerKey, "GET", "/servers/localhost/dns", std::nullopt, 404},
        // A bad body does not tell a caller without the right more than
        // any other request does.
        {kResellerKey, "PATCH", "/servers/localhost/mail/imap", json{{"hostname", "a\nb"}}, 404},
        {kAdminKey, "GET", "/servers/nosuch/mail/imap", std::nullopt, 404},
        {kAdminKey, "PATCH", "/servers/nosuch/dns", json{{"managed", true}}, 404},
        {kAdminKey, "GET", "/servers/web9/mail/imap", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/web9/mail/smtp", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/web9/ftp", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/web9/dns", std::nullopt, 404},
        {kAdminKey, "PATCH", "/servers/web9/ftp", json{{"managed", true}}, 404},
        // Show flags each route does not offer.
        {kAdminKey, "GET", "/servers/localhost/mail/smtp?show=storage", std::nullopt, 400},
        {kAdminKey, "GET", "/servers/localhost/backup?show=ips", std::nullopt, 400},
        // Texts that would end a line of the service's configuration, in
        // members the objects read and in members they do not.
        {kAdminKey, "PATCH", "/servers/localhost/mail/imap",
            json{{"managed", true}, {"hostname", "imap.example.org\nssl = no"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/mail/smtp",
            json{{"managed", true}, {"defaultSpfRecord", "v=spf1 a\r\nmynetworks = 0.0.0.0/0"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/mail/smtp",
            json{{"managed", true}, {"denylists", {{"enabled", true}, {"lists", {"zen.example.org\n"}}}}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}, {"comment", std::string("a\0b", 3)}},
            400},
        {kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", true}, {"ips", {"192.0.2.30\n"}}}, 400},
        // Values of the wrong kind or range, and an address of another
        // server.
        {kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", "yes"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/mail/imap", json{{"managed", 1}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}, {"pasvFrom", 50000}, {"pasvTo", 40000}},
            400},
        {kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}, {"maxConnections", "many"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/dns", json{{"managed", true}, {"ips", {"192.0.2.90"}}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/mail/smtp", json{{"managed", true}, {"maxSize", -1}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/mail/imap", json::array({1}), 400},
        // A list with a bad text beside an object with another.
        {kAdminKey, "PATCH", "/servers/localhost/mail/smtp",
            json{{"allowlists", {{"lists", json::array({"a\n", {{"x", "b\n"}}})}}}}, 400},
        // Bodies nested past any service's settings, by objects and by
        // lists.
        {kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"x", nestedLists(20)}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"x", nestedLists(5000)}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/ftp",
            json{{"managed", true}, {"x", json::parse(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}})")}}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.body ? " " + c.body->dump() : ""));
        Reply r = call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(storedOf(list), before);
    link.peerDrain();
    qvcptest::WirePacket p;
    while (qvcptest::takePacket(link.received, p))
        ADD_FAILURE() << "sent " << p.cmd;
}

// FTPS switched on without a certificate is refused with the reason at the
// certificate, and nothing is stored or sent.
TEST_P(RestServersServices, FtpsWithoutACertificateSaysWhy)
{
    agentReports();
    const std::vector<Service> list = services();
    const std::string before = storedOf(list);
    for (const json& tls : {json{{"enabled", true}}, json{{"enabled", true}, {"onlyTls", true}}}) {
        SCOPED_TRACE(tls.dump());
        Reply r = call(kAdminKey, "PATCH", "/servers/localhost/ftp", json{{"managed", true}, {"tls", tls}});
        ASSERT_EQ(r.status, 400) << r.body;
        ASSERT_TRUE(r.doc.is_object()) << r.body;
        EXPECT_NE(r.body.find("A certificate is needed for FTPS"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("certificate"), std::string::npos) << r.body;
        EXPECT_TRUE(sent("QV.ftp.configure").empty());
    }
    EXPECT_EQ(storedOf(list), before);
}

// The backup service of a server: its settings with the default storage
// and, on request, every storage of the server, each under the caller's id
// and without a secret; the default storage changes by that same id.
TEST_P(RestServersServices, TheBackupServiceShowsItsStoragesWithoutSecrets)
{
    AdminIds admin(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1"));
    Reply none = get(kAdminKey, "/servers/localhost/backup");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_FALSE(none.doc["data"].contains("defaultStorage")) << none.body;

    const std::string sshSecret = "ssh \"secret\" of the storage";
    const std::string repoSecret = "repository secret\nwith a line";
    for (const char* id : {"5", "6"})
        exec(std::string("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_HOST, BST_PATH, "
                         "BST_AUTH, BST_AUTH_USER, BST_AUTH_DATA, BST_STATUS) VALUES (") + id +
             ", 1, 1, 1, 'bk.example.net', '/srv/r" + id + "', 1, 'bk', '" + Crypt::encrypt(sshSecret) + "', 2)");
    exec("INSERT INTO BACKUPSTORAGEKEYS (BSK_STORAGEID, BSK_PASSWORD) VALUES (5, '" + Crypt::encrypt(repoSecret) + "')");
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_STORAGEID) VALUES (1, 1, 5)");

    Reply shown = get(kAdminKey, "/servers/localhost/backup?show=storage");
    ASSERT_EQ(shown.status, 200) << shown.body;
    const json& data = shown.doc["data"];
    ASSERT_TRUE(data.contains("defaultStorage")) << shown.body;
    EXPECT_EQ(data["defaultStorage"]["id"], admin.encryptId(5));
    EXPECT_EQ(data["defaultStorage"]["path"], "/srv/r5");
    ASSERT_EQ(data["storage"].size(), 2u) << shown.body;
    for (const json& s : data["storage"]) {
        EXPECT_TRUE(s["id"] == admin.encryptId(5) || s["id"] == admin.encryptId(6)) << s.dump();
        EXPECT_FALSE(s.contains("password")) << s.dump();
        EXPECT_FALSE(s["auth"].contains("password")) << s.dump();
        EXPECT_FALSE(s["auth"].contains("key")) << s.dump();
    }
    for (const std::string& secret : {sshSecret, repoSecret, std::string("with a line")})
        EXPECT_EQ(shown.body.find(secret), std::string::npos) << shown.body;
    expectNoCredential(shown);

    // The id the answer gave is the one a change takes.
    Reply changed = call(kAdminKey, "PATCH", "/servers/localhost/backup", json{{"defaultStorage", admin.encryptId(6)}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), "6");
    Reply unknown = call(kAdminKey, "PATCH", "/servers/localhost/backup", json{{"defaultStorage", "nosuchid"}});
    EXPECT_GE(unknown.status, 400) << unknown.body;
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), "6");

    struct Case {
        const std::string& key;
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {kC200Key, "GET", "/servers/localhost/backup", 401},
        {kReadOnlyKey, "PATCH", "/servers/localhost/backup", 401},
        {kResellerKey, "GET", "/servers/localhost/backup", 404},
        {kAdminKey, "PATCH", "/servers/nosuch/backup", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Reply r = call(c.key, c.method, c.path,
            std::string(c.method) == "PATCH" ? std::optional<json>(json{{"parallel", 2}}) : std::nullopt);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), "6");
}

QV_SESSION_BACKENDS(RestServersServices);

} // namespace serversservices_test
