// The FTP service of a managed server on SQLite and on the suite's MariaDB:
// the software its agent reports, its settings input, switching its
// management on, the configuration and certificate packets the agent
// receives over a real control-protocol connection (a socket pair), and the
// agent's answers, which settle only rows of the server that answered.

#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Tls/TlsCert.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ftpserver_test {

using nlohmann::json;
using Objects::FtpServer;
using Objects::Server;
using serviceobjecttest::refusalOf;

namespace {

const char kChainA[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
const char kChainB[] = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
const char kKey5[] = "-----BEGIN PRIVATE KEY-----\nkey5\n-----END PRIVATE KEY-----\n";

// Server 2 "ftp1" and server 3 "ftp2", both agents logged in over a socket
// pair each, whose far ends the tests read. Certificate 5 is the
// administrator's customer's (with a chain of two), 8 the customer's too
// (no chain), 6 another customer's.
class FtpDb : public serviceobjecttest::TwoAgentsDb {
protected:
    FtpDb() : TwoAgentsDb(Pool::Open, "QV.ftp.configure.status") {}

    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'ftp1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'ftp2', 1)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_CUSTOMERID, SSL_STATUS) VALUES (6, 'other', "
                 "'crt6', 9, 2)",
             })
            exec(sql);
        certificate(5, "ftp.example.org", std::string(kChainA) + "\n" + kChainB);
        certificate(8, "files.example.org", "");
    }

    void certificate(int id, const std::string& name, const std::string& chain)
    {
        const std::string key = Crypt::encrypt(kKey5);
        auto s = conn->prepare(
            "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_KEY, SSL_CACHAIN, SSL_CUSTOMERID, SSL_STATUS) "
            "VALUES (:1, :2, :3, :4, :5, 1, 2)");
        const uint32_t sslId = static_cast<uint32_t>(id);
        const std::string crt = "crt" + std::to_string(id);
        s->bindUInt32(&sslId);
        s->bindString(name.c_str());
        s->bindString(crt.c_str());
        s->bindString(key.c_str());
        s->bindString(chain.empty() ? nullptr : chain.c_str());
        s->execute();
    }

    static json proftpdReport(const std::string& version = "1.3.8")
    {
        return json::array({
            {{"type", "pure-ftpd"}, {"binversion", "1.0.50"}},
            "not an object",
            {{"type", 7}},
            {{"type", "proftpd"}, {"binversion", version}, {"pkgversion", version + "+dfsg-1"},
             {"config", "/etc/proftpd/proftpd.conf"}, {"units", {{"proftpd", "proftpd.service"}}}},
        });
    }

    // The ProFTPD service of ftp1, reported and switched to management
    // with the body's settings; the packets of the switch are drained.
    void managedProftpd(const json& settings = json::object())
    {
        FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
        FtpServer ftp(*ftp1, *conn, "en");
        json body = settings;
        body["managed"] = true;
        ftp.edit(body);
        ftp.save(*conn, admin);
        sent(link1, "");
    }

    static const std::string kRow;

    Server::Ptr& ftp1 = agent1;
    Server::Ptr& ftp2 = agent2;
};

const std::string FtpDb::kRow = "SELECT FTP_NAME, FTP_TYPE, COALESCE(FTP_VERSION, '-'), COALESCE(FTP_PKGVERSION, '-'), "
                                "COALESCE(FTP_CONFIGPATH, '-'), FTP_FOUND, FTP_MANAGED FROM FTPSERVERS WHERE "
                                "FTP_SERVERID=";

TEST_P(FtpDb, TheReportKeepsOneRowPerServerAndSoftware)
{
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    EXPECT_EQ(text(kRow + "2"), "proftpd:0:1.3.8:1.3.8+dfsg-1:/etc/proftpd/proftpd.conf:1:0");
    // A new service is not managed: its unit is known, not watched, and
    // nothing is pushed.
    EXPECT_EQ(ftp1->getServices(Server::ServiceStatus::FTP).size(), 1u);
    EXPECT_TRUE(ftp1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.ftp.configure").empty());
    // Unmanaged, it shows only the reported facts.
    EXPECT_EQ(static_cast<json>(FtpServer(*ftp1, *conn, "en")),
        json({{"managed", false}, {"name", "proftpd"}, {"version", "1.3.8"}, {"packageVersion", "1.3.8+dfsg-1"}}));

    // A second report updates the row in place; vsftpd with only its type
    // gets a row without versions or path, and both units are known.
    FtpServer::parseSysinfo(*ftp1, *conn,
        json::array({{{"type", "proftpd"}, {"binversion", "1.3.9"},
                         {"units", {{"proftpd", "proftpd.service"}, {"vsftpd", "vsftpd.service"}}}},
            {{"type", "vsftpd"}}}));
    EXPECT_EQ(text(kRow + "2 ORDER BY FTP_NAME"), "proftpd:0:1.3.9:-:-:1:0;vsftpd:1:-:-:-:1:0");
    EXPECT_EQ(ftp1->getServices(Server::ServiceStatus::FTP).size(), 2u);

    // Another server's report touches only its own rows; without the list
    // (null or empty) every row of that server is no longer found and no
    // longer loadable.
    FtpServer::parseSysinfo(*ftp2, *conn, json::array({{{"type", "vsftpd"}, {"binversion", "3.0.3"}}}));
    for (const json& gone : {json(nullptr), json::array()}) {
        FtpServer::parseSysinfo(*ftp2, *conn, gone);
        EXPECT_EQ(text(kRow + "3"), "vsftpd:1:3.0.3:-:-:0:0");
        EXPECT_THROW(FtpServer(*ftp2, *conn, "en"), basic_Object::NotFoundException);
    }
    EXPECT_EQ(text(kRow + "2 ORDER BY FTP_NAME"), "proftpd:0:1.3.9:-:-:1:0;vsftpd:1:-:-:-:1:0");

    // A list of another type changes nothing at all.
    for (const json& bad : {json("proftpd"), json::object(), json(3)})
        EXPECT_THROW(FtpServer::parseSysinfo(*ftp1, *conn, bad), std::runtime_error);
    EXPECT_EQ(text("SELECT COUNT(*) FROM FTPSERVERS WHERE FTP_FOUND=1"), "2");
}

TEST_P(FtpDb, AHostileReportStoresNothingOutsideItsColumnsNorAUnitName)
{
    json hostile = json::array({{{"type", "proftpd"}, {"binversion", std::string(300, '9')},
        {"pkgversion", "1.3\nInclude /tmp/x"}, {"config", std::string(70000, 'x')},
        {"units", {{"proftpd", "proftpd.service\nExecStart=/bin/sh"}, {"vsftpd", std::string(1000, 'u')}}}}});
    FtpServer::parseSysinfo(*ftp1, *conn, hostile);
    EXPECT_EQ(text(kRow + "2"), "proftpd:0:-:-:-:1:0");
    EXPECT_TRUE(ftp1->getServices(Server::ServiceStatus::FTP).empty());

    // Values of the wrong type count as not reported; the row stays.
    FtpServer::parseSysinfo(*ftp1, *conn,
        json::array({{{"type", "proftpd"}, {"binversion", 5}, {"config", json::array()}, {"units", "proftpd"}}}));
    EXPECT_EQ(text(kRow + "2"), "proftpd:0:-:-:-:1:0");
}

TEST_P(FtpDb, TheManagedRowIsAlwaysTheOneLoaded)
{
    FtpServer::parseSysinfo(*ftp1, *conn, json::array({{{"type", "proftpd"}}, {{"type", "vsftpd"}}}));
    const std::string first = FtpServer(*ftp1, *conn, "en").getName();
    EXPECT_TRUE(first == "proftpd" || first == "vsftpd") << first;
    exec("UPDATE FTPSERVERS SET FTP_MANAGED=1 WHERE FTP_NAME='vsftpd'");
    EXPECT_EQ(FtpServer(*ftp1, *conn, "en").getName(), "vsftpd");
    // Still the managed one once the report no longer lists it.
    FtpServer::parseSysinfo(*ftp1, *conn, json::array({{{"type", "proftpd"}}}));
    FtpServer loaded(*ftp1, *conn, "en");
    EXPECT_EQ(loaded.getName(), "vsftpd");
    EXPECT_TRUE(loaded.isManaged());
}

TEST_P(FtpDb, SettingsInputTable)
{
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    const json invalid = "Invalid input";
    struct Case {
        const char* what;
        json body;
        json refusal;
    };
    const std::vector<Case> cases = {
        {"limits at their edges", {{"maxConnections", 99999}, {"maxConnectionsPerIp", 1}}, "<accepted>"},
        {"no connection at all", {{"maxConnections", 0}}, {{"maxConnections", invalid}}},
        {"beyond the limit", {{"maxConnectionsPerIp", 100000}}, {{"maxConnectionsPerIp", invalid}}},
        {"a negative limit", {{"maxConnections", -5}}, {{"maxConnections", invalid}}},
        {"a privileged passive port", {{"pasvFrom", 1023}}, {{"pasvFrom", invalid}}},
        {"a port beyond 65535", {{"pasvTo", 65536}}, {{"pasvTo", invalid}}},
        {"a port as text", {{"pasvFrom", "2000\n"}}, {{"pasvFrom", invalid}}},
        {"certificate id 0", {{"tls", {{"certificate", 0}}}}, {{"tls", {{"certificate", invalid}}}}},
        {"a TLS switch as text", {{"tls", {{"enabled", "yes"}}}}, {{"tls", {{"enabled", invalid}}}}},
        {"managed as text", {{"managed", "true"}}, {{"managed", invalid}}},
        {"an unknown key", {{"listen", "0.0.0.0"}}, {{"listen", "Unexpected input"}}},
    };
    for (const Case& c : cases) {
        FtpServer ftp(*ftp1, *conn, "en");
        EXPECT_EQ(refusalOf([&] { ftp.edit(c.body); }), c.refusal) << c.what;
    }
    // A refused value leaves the member as it was.
    FtpServer ftp(*ftp1, *conn, "en");
    refusalOf([&] { ftp.edit({{"maxConnections", 0}, {"pasvFrom", 70000}}); });
    const json shown = [&] {
        exec("UPDATE FTPSERVERS SET FTP_MANAGED=1");
        return static_cast<json>(FtpServer(*ftp1, *conn, "en"));
    }();
    EXPECT_EQ(shown["maxConnections"], 100);
    EXPECT_EQ(shown["pasvFrom"], 0);

    // Management is never switched off.
    FtpServer managed(*ftp1, *conn, "en");
    EXPECT_EQ(refusalOf([&] { managed.edit({{"managed", false}}); }), "Disabling of this service not possible.");
}

TEST_P(FtpDb, SaveRefusalsWriteNothing)
{
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    const std::string settings = "SELECT FTP_MANAGED, COALESCE(FTP_MAXCONN, -1), COALESCE(FTP_PASVFROM, -1), "
                                 "COALESCE(FTP_PASVTO, -1), COALESCE(FTP_SSLCERT, -1), FTP_SSLMODE FROM FTPSERVERS";
    const std::string before = text(settings);
    const auto saving = [&](const json& body) {
        FtpServer ftp(*ftp1, *conn, "en");
        ftp.edit(body);
        ftp.save(*conn, admin);
    };
    EXPECT_EQ(refusalOf([&] { saving({{"pasvFrom", 2000}}); }),
        "Invalid PASV port range ('to' must be same or larger than 'from')");
    EXPECT_EQ(refusalOf([&] { saving({{"pasvFrom", 3001}, {"pasvTo", 3000}}); }),
        "Invalid PASV port range ('to' must be same or larger than 'from')");
    // TLS without a certificate says why; with another customer's, whose
    // key would go to this agent, the certificate is not found.
    EXPECT_EQ(refusalOf([&] { saving({{"managed", true}, {"tls", {{"enabled", true}}}}); }),
        (nlohmann::json{{"tls", {{"certificate", "A certificate is needed for FTPS"}}}}));
    EXPECT_THROW(saving({{"tls", {{"enabled", true}, {"certificate", 6}}}}), basic_Object::NotFoundException);
    EXPECT_THROW(saving({{"tls", {{"enabled", true}, {"certificate", 99}}}}), basic_Object::NotFoundException);
    Server::disconnect(link1.conn);
    EXPECT_THROW(saving({{"maxConnections", 10}}), basic_Object::NotAvailableException);
    EXPECT_EQ(text(settings), before);
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG"), "0");
}

TEST_P(FtpDb, SwitchingManagementOnConfiguresTheService)
{
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    {
        FtpServer ftp(*ftp1, *conn, "en");
        ftp.edit({{"managed", true}, {"maxConnections", 50}, {"pasvFrom", 2000}, {"pasvTo", 2000},
            {"tls", {{"enabled", true}, {"certificate", 5}, {"onlyTls", true}, {"sessionReuse", true}}}});
        DB::Transaction tx(*conn);
        ftp.save(*conn, admin);
        tx.commit();
    }
    EXPECT_EQ(text("SELECT FTP_MANAGED, FTP_MAXCONN, COALESCE(FTP_MAXIPCONN, -1), FTP_PASVFROM, FTP_PASVTO, "
                   "FTP_SSLCERT, FTP_SSLMODE, FTP_STATUS FROM FTPSERVERS"),
        "1:50:-1:2000:2000:5:3:0");
    EXPECT_EQ(text("SELECT LOG_CUSTOMERID, LOG_MODULEID, LOG_LEVEL, LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG"),
        "1:3:2:16:Modified FTP server configuration:proftpd (ftp1)");
    // The unit is watched and the agent asked to monitor it.
    std::vector<json> monitor = sent(link1, "systemd.unit.status.monitor");
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0], (json{{"services", {"proftpd.service"}}}));
    link1.received.clear();
    // ... and the configuration with the key, the certificate and its chain.
    {
        FtpServer ftp(*ftp1, *conn, "en");
        ftp.updateConfig(*conn);
    }
    std::vector<json> configure = sent(link1, "QV.ftp.configure");
    ASSERT_EQ(configure.size(), 1u);
    // Every member is one the agent's FTP module reads, and it reads no other.
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.ftp.configure", configure);
    EXPECT_EQ(configure[0], (json{{"server", "proftpd"}, {"revision", 1}, {"maxconn", 50}, {"maxipconn", 5},
                                {"pasvfrom", 2000}, {"pasvto", 2000}, {"ssl", true}, {"ssl_key", kKey5},
                                {"ssl_crt", "crt5"}, {"ssl_ca", std::string(kChainA) + "\n" + kChainB},
                                {"sslonly", true}, {"sslreuse", true}}));

    // Managed, it shows its limits, its watched service and the
    // certificate without any PEM text.
    const json shown = FtpServer(*ftp1, *conn, "en");
    EXPECT_EQ(shown["maxConnections"], 50);
    EXPECT_EQ(shown["tls"]["enabled"], true);
    EXPECT_EQ(shown["tls"]["certificate"]["id"], 5);
    EXPECT_EQ(shown["tls"]["certificate"]["name"], "ftp.example.org");
    ASSERT_EQ(shown["services"].size(), 1u);
    EXPECT_EQ(shown["services"][0]["unit"], "proftpd.service");
    const std::string dumped = shown.dump();
    for (const char* secret : {"key5", "crt5", "AAAA"})
        EXPECT_EQ(dumped.find(secret), std::string::npos) << dumped;

    // TLS off keeps the mode bits; the configuration then carries no TLS
    // key, and no passive range without a start.
    {
        FtpServer ftp(*ftp1, *conn, "en");
        ftp.edit({{"tls", {{"enabled", false}, {"sessionReuse", false}}}, {"pasvFrom", 1024}, {"pasvTo", 3000}});
        ftp.save(*conn, admin);
    }
    EXPECT_EQ(text("SELECT COALESCE(FTP_SSLCERT, -1), FTP_SSLMODE FROM FTPSERVERS"), "-1:1");
    exec("UPDATE FTPSERVERS SET FTP_PASVFROM=NULL");
    FtpServer plain(*ftp1, *conn, "en");
    EXPECT_FALSE(static_cast<json>(plain).contains("tls"));
    EXPECT_EQ(plain.configureBody(),
        (json{{"server", "proftpd"}, {"revision", 1}, {"maxconn", 50}, {"maxipconn", 5}}));
}

TEST_P(FtpDb, AnUnmanagedServiceIsNeverConfigured)
{
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    FtpServer ftp(*ftp1, *conn, "en");
    ftp.edit({{"maxConnections", 10}});
    ftp.save(*conn, admin);
    ftp.updateConfig(*conn);
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    EXPECT_TRUE(sent(link1, "QV.ftp.configure").empty());
    EXPECT_EQ(text("SELECT FTP_MAXCONN FROM FTPSERVERS"), "10");
}

TEST_P(FtpDb, AnswersSettleTheRowAndReportsResendOnlyUnconfirmedWork)
{
    managedProftpd({{"maxConnections", 20}});
    // Not yet confirmed: the report sends it again.
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    ASSERT_EQ(sent(link1, "QV.ftp.configure").size(), 1u);

    json failed = {{"status", false}, {"msg", "proftpd -t: Fatal: unknown directive"}, {"server", "proftpd"}};
    FtpServer::handleConfigureStatus(answerOn(link1), failed);
    EXPECT_EQ(text("SELECT FTP_STATUS, FTP_STATUSMSG FROM FTPSERVERS"), "2:proftpd -t: Fatal: unknown directive");
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    ASSERT_EQ(sent(link1, "QV.ftp.configure").size(), 1u);

    // An answer without "server" settles every FTP row of that server.
    FtpServer::parseSysinfo(*ftp1, *conn, json::array({{{"type", "proftpd"}}, {{"type", "vsftpd"}}}));
    sent(link1, "");
    json ok = {{"status", true}, {"revision", 1}};
    FtpServer::handleConfigureStatus(answerOn(link1), ok);
    EXPECT_EQ(text("SELECT FTP_NAME, FTP_STATUS, FTP_STATUSMSG, FTP_CLIENTVERSION FROM FTPSERVERS ORDER BY FTP_NAME"),
        "proftpd:1::1;vsftpd:1::1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM FTPSERVERS WHERE FTP_STATUSTS IS NULL"), "0");
    // Confirmed: the next report sends nothing.
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    EXPECT_TRUE(sent(link1, "QV.ftp.configure").empty());

    // New settings that did not reach the agent (it went away between the
    // save's check and the send: a link that takes nothing stands in for
    // it) go out with its next report.
    {
        Objects::AgentOutbox::setLink([](uint64_t, const QvcpPacket&) { return false; });
        FtpServer ftp(*ftp1, *conn, "en");
        ftp.edit({{"maxConnections", 40}});
        ftp.save(*conn, admin);
        Objects::AgentOutbox::setLink(nullptr);
    }
    FtpServer::parseSysinfo(*ftp1, *conn, proftpdReport());
    std::vector<json> resent = sent(link1, "QV.ftp.configure");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0]["maxconn"], 40);
}

TEST_P(FtpDb, AForgedOrMalformedAnswerChangesNothing)
{
    managedProftpd();
    FtpServer::parseSysinfo(*ftp2, *conn, json::array({{{"type", "vsftpd"}}}));
    const std::string ftp1Row = "SELECT FTP_STATUS, COALESCE(FTP_STATUSMSG, '-'), COALESCE(FTP_CLIENTVERSION, -1) "
                                "FROM FTPSERVERS WHERE FTP_SERVERID=2";
    // ftp2's agent names ftp1's software: only ftp2's rows are its own.
    json forged = {{"status", true}, {"msg", "done"}, {"server", "proftpd"}, {"revision", 7}};
    FtpServer::handleConfigureStatus(answerOn(link2), forged);
    json forgedAll = {{"status", false}, {"msg", "broken"}};
    FtpServer::handleConfigureStatus(answerOn(link2), forgedAll);
    EXPECT_EQ(text(ftp1Row), "0:-:-1");
    EXPECT_EQ(text("SELECT FTP_STATUS, FTP_STATUSMSG FROM FTPSERVERS WHERE FTP_SERVERID=3"), "2:broken");

    // Malformed answers of ftp1's own agent write nothing either.
    for (json bad : {json{{"msg", "no status"}}, json{{"status", "true"}}, json{{"status", true}, {"msg", 5}},
             json{{"status", true}, {"server", json::array()}}, json{{"status", true}, {"revision", "1"}}}) {
        EXPECT_THROW(FtpServer::handleConfigureStatus(answerOn(link1), bad), json::type_error) << bad.dump();
    }
    EXPECT_EQ(text(ftp1Row), "0:-:-1");
    // A long message with control characters is stored cut and flattened.
    json noisy = {{"status", false}, {"msg", std::string(300, 'e') + "\nmore"}};
    FtpServer::handleConfigureStatus(answerOn(link1), noisy);
    EXPECT_EQ(text("SELECT FTP_STATUSMSG FROM FTPSERVERS WHERE FTP_SERVERID=2"), std::string(255, 'e'));
}

TEST_P(FtpDb, ARedeployedCertificateReachesEveryManagedServiceUsingIt)
{
    managedProftpd({{"tls", {{"enabled", true}, {"certificate", 8}}}});
    FtpServer::parseSysinfo(*ftp2, *conn, json::array({{{"type", "vsftpd"}}}));
    exec("UPDATE FTPSERVERS SET FTP_MANAGED=1, FTP_SSLCERT=8 WHERE FTP_SERVERID=3");
    // An unmanaged service with the certificate gets nothing.
    exec("INSERT INTO FTPSERVERS (FTP_SERVERID, FTP_NAME, FTP_FOUND, FTP_MANAGED, FTP_SSLCERT) VALUES (3, "
         "'proftpd', 1, 0, 8)");
    // ftp2's agent is gone: it is logged, ftp1 still gets the certificate.
    Server::disconnect(link2.conn);
    FtpServer::updateTls(*conn, Objects::TlsCert(*conn, 8, "en"));
    std::vector<json> tls = sent(link1, "QV.ftp.updateSSL");
    ASSERT_EQ(tls.size(), 1u);
    // No chain: no "ssl_ca", and never the limits or the revision.
    EXPECT_EQ(tls[0], (json{{"ssl_key", kKey5}, {"ssl_crt", "crt8"}}));
    // The configuration of a certificate without chain carries an empty one.
    EXPECT_EQ(FtpServer(*ftp1, *conn, "en").configureBody()["ssl_ca"], "");

    FtpServer::updateTls(*conn, Objects::TlsCert(*conn, 5, "en"));
    EXPECT_TRUE(sent(link1, "QV.ftp.updateSSL").empty());
}

TEST_P(FtpDb, AServiceWhoseCertificateIsGoneDoesNotStopTheReport)
{
    managedProftpd({{"tls", {{"enabled", true}, {"certificate", 8}}}});
    exec("DELETE FROM SSLCERTS WHERE SSL_ID=8");
    // The report still records what it lists after the service.
    EXPECT_NO_THROW(FtpServer::parseSysinfo(*ftp1, *conn,
        json::array({{{"type", "proftpd"}}, {{"type", "vsftpd"}, {"binversion", "3.0.3"}}})));
    EXPECT_EQ(text("SELECT FTP_NAME, COALESCE(FTP_VERSION, '-'), FTP_FOUND FROM FTPSERVERS ORDER BY FTP_NAME"),
        "proftpd:-:1;vsftpd:3.0.3:1");
    EXPECT_TRUE(sent(link1, "QV.ftp.configure").empty());
    EXPECT_THROW(FtpServer(*ftp1, *conn, "en"), basic_Object::NotFoundException);
}

QV_ON_BOTH_BACKENDS(FtpDb);

} // namespace

} // namespace ftpserver_test
