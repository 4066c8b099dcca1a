// The mail side of a managed server on SQLite and on the suite's MariaDB:
// the SMTP and POP3/IMAP services its agent reports, their settings input,
// switching their management on, and the configuration packets the agent
// receives over a real control-protocol connection (a socket pair).

#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/MailFilters.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/TlsCert.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace mailserverobjects_test {

using nlohmann::json;
using Objects::ImapServer;
using Objects::Server;
using Objects::SmtpServer;
using serviceobjecttest::refusalOf;

namespace {

const char kChainA[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
const char kChainB[] = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";

// Server 2 "mx1" has two IPv4 addresses and one IPv6 address; server 3
// "mx2" one IPv4 address. Both agents are logged in over a socket pair
// each, whose far ends the tests read. Certificate 5 is the
// administrator's customer's (with a chain of two), 6 another customer's,
// 7 the panel's own system certificate.
class MailDb : public serviceobjecttest::TwoAgentsDb {
protected:
    MailDb() : TwoAgentsDb(Pool::None) {}

    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'mx1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (3, 'mx2', "
                 "'mail.example.net', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (1, 2, 4, '192.0.2.10', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (2, 2, 6, '2001:db8::10', 64, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (3, 2, 4, '192.0.2.11', 24, 0)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (4, 3, 4, '192.0.2.20', 24, 1)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_CUSTOMERID, SSL_STATUS) VALUES (6, 'other', "
                 "'crt6', 9, 2)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_CUSTOMERID, SSL_STATUS, SSL_SYSTEM) VALUES (7, "
                 "'system', 'crt7', 1, 2, 1)",
             })
            exec(sql);
        {
            const std::string key = Crypt::encrypt("-----BEGIN PRIVATE KEY-----\nkey5\n-----END PRIVATE KEY-----\n");
            const std::string chain = std::string(kChainA) + kChainB;
            auto s = conn->prepare(
                "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_KEY, SSL_CACHAIN, SSL_CUSTOMERID, SSL_STATUS) "
                "VALUES (5, 'mail.example.org', 'crt5', :1, :2, 1, 2)");
            s->bindString(key.c_str());
            s->bindString(chain.c_str());
            s->execute();
        }
    }

    static json postfixReport(const std::string& version = "3.7.2")
    {
        return json::array({
            {{"type", "exim"}, {"binversion", "4.96"}},
            "not an object",
            {{"type", "postfix"}, {"binversion", version}, {"pkgversion", version + "-1"}, {"config", "/etc/postfix"},
             {"revision", 4}, {"clamav", "1.0.7"}, {"spamassassin", ""}, {"dkim", "2.11.0"}, {"dane", true},
             {"units", {{"postfix", "postfix@-.service"}, {"qvlogparse", "qvlogparse.service"},
                           {"clamav", "clamav-daemon.service"}, {"dkim", "opendkim.service"}}}},
        });
    }

    static json dovecotReport(const std::string& version = "2.3.19", bool reconfigure = false)
    {
        return json::array({{{"type", "courier"}},
            {{"type", "dovecot"}, {"binversion", version}, {"pkgversion", "1:" + version}, {"config", "/etc/dovecot"},
             {"disable_cram", true}, {"reconfigure", reconfigure}, {"units", {{"dovecot", "dovecot.service"}}}}});
    }

    // The SMTP service of mx1, reported and switched to management.
    void managedSmtp()
    {
        SmtpServer::parseSysinfo(*mx1, *conn, postfixReport(), -1);
        SmtpServer smtp(*mx1, *conn, "en");
        smtp.edit(json{{"managed", true}});
        smtp.save(*conn, admin);
    }

    Server::Ptr& mx1 = agent1;
    Server::Ptr& mx2 = agent2;
};

const std::string kSmtpRow = "SELECT MS_NAME, MS_VERSION, MS_PKGVERSION, MS_CONFIGPATH, MS_FOUND, MS_MANAGED, "
                             "MS_CONFIGVERSION, MS_CLIENTVERSION, MS_AV_SOFTWARE, COALESCE(MS_AV_VERSION, '-'), "
                             "MS_SA_SOFTWARE FROM MAILSERVERS WHERE MS_SERVERID=";

TEST_P(MailDb, TheSmtpReportKeepsOneRowPerServerWithItsFeatures)
{
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport(), -1);
    EXPECT_EQ(text(kSmtpRow + "2"), "postfix:3.7.2:3.7.2-1:/etc/postfix:1:0:0:4:1:1.0.7:0");
    EXPECT_EQ(text("SELECT SF_FEATURE, COALESCE(SF_SOFTWARE, '-'), COALESCE(SF_VERSION, '-'), SF_FOUND, SF_ENABLED "
                   "FROM SERVICEFEATURES ORDER BY SF_FEATURE"),
        "DANE:-:-:1:0;DKIM:OpenDKIM:2.11.0:1:0");
    // A new service is not managed: its units are known, not watched, and
    // nothing is pushed.
    EXPECT_EQ(mx1->getServices(Server::ServiceStatus::SMTP).size(), 4u);
    EXPECT_TRUE(mx1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.smtp.configure").empty());
    // Unmanaged, it shows only the reported facts.
    EXPECT_EQ(static_cast<json>(SmtpServer(*mx1, *conn, "en")),
        json({{"name", "postfix"}, {"version", "3.7.2"}, {"packageVersion", "3.7.2-1"}, {"config", "/etc/postfix"},
            {"managed", false}}));

    // Another server's report touches only its own row.
    SmtpServer::parseSysinfo(*mx2, *conn, json::array({{{"type", "postfix"}, {"binversion", "3.5"}}}), -1);
    SmtpServer::parseSysinfo(*mx2, *conn, nullptr, -1);
    EXPECT_EQ(text("SELECT MS_FOUND FROM MAILSERVERS WHERE MS_SERVERID=3"), "0");
    EXPECT_EQ(text(kSmtpRow + "2"), "postfix:3.7.2:3.7.2-1:/etc/postfix:1:0:0:4:1:1.0.7:0");
    EXPECT_THROW(SmtpServer(*mx2, *conn, "en"), basic_Object::NotFoundException);

    // A hostile report: texts longer than their columns and a negative
    // revision are not taken; a section of another type is refused whole.
    json hostile = postfixReport(std::string(300, '9'));
    hostile[2]["config"] = std::string(70000, 'x');
    hostile[2]["revision"] = -5;
    hostile[2]["units"]["postfix"] = std::string(1000, 'u');
    SmtpServer::parseSysinfo(*mx1, *conn, hostile, -1);
    EXPECT_EQ(text("SELECT MS_VERSION, MS_CONFIGPATH, MS_CLIENTVERSION FROM MAILSERVERS WHERE MS_SERVERID=2"), "::0");
    EXPECT_THROW(SmtpServer::parseSysinfo(*mx1, *conn, json::object(), -1), std::runtime_error);
    // An empty list: the row stays, not found, and cannot be loaded while
    // it is not managed.
    SmtpServer::parseSysinfo(*mx1, *conn, json::array(), -1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILSERVERS WHERE MS_FOUND=0"), "2");
    EXPECT_THROW(SmtpServer(*mx1, *conn, "en"), basic_Object::NotFoundException);
    exec("UPDATE MAILSERVERS SET MS_MANAGED=1 WHERE MS_SERVERID=2");
    EXPECT_NO_THROW(SmtpServer(*mx1, *conn, "en"));
}

TEST_P(MailDb, APostfixUpgradeOrAnOldAgentGetsItsConfigurationAgain)
{
    managedSmtp();
    EXPECT_EQ(mx1->getWatchedServices(), (std::vector<std::string>{"postfix@-.service", "qvlogparse.service"}));
    // The same version again, and a lower one, send nothing; a higher one
    // (3.10 is above 3.9) sends the configuration.
    sent(link1, "QV.smtp.configure");
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.7.2"), -1);
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.6.4"), -1);
    EXPECT_TRUE(sent(link1, "QV.smtp.configure").empty());
    exec("UPDATE MAILSERVERS SET MS_VERSION='3.9'");
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.10"), -1);
    std::vector<json> packets = sent(link1, "QV.smtp.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["server"], "postfix");
    EXPECT_EQ(packets[0]["revision"], 1);
    // Once the agent runs the panel's revision, an upgrade only records
    // that all is well.
    EXPECT_EQ(text("SELECT MS_CLIENTVERSION FROM MAILSERVERS"), "4");
    exec("UPDATE MAILSERVERS SET MS_VERSION='3.9', MS_CONFIGVERSION=4");
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.10"), -1);
    EXPECT_TRUE(sent(link1, "QV.smtp.configure").empty());
    EXPECT_EQ(text("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS"), "3:Configuration ok.");

    // Agents before configuration version 68 get the alias map.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (100, 1, 'web100')");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', 100)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (70, 7, '')");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, MB_TYPE, "
         "MB_UPDATETS) SELECT 1, MS_ID, 100, 'info', 'example.org', 70, 1, '2026-01-01 00:00:00' FROM MAILSERVERS");
    for (int version : {68, 0, -1})
        SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.10"), version);
    EXPECT_TRUE(sent(link1, "QV.smtp.fixAliases").empty());
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport("3.10"), 67);
    packets = sent(link1, "QV.smtp.fixAliases");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], json({{"example.org", {{"info", {"info@example.org"}}}}}));
}

// One row per input: what the settings input accepts, what it stores and
// the errors it answers, at the place the client sent the value.
TEST_P(MailDb, SmtpSettingsInputTable)
{
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport(), -1);
    const json invalid = "Invalid input";
    struct Row {
        const char* what;
        json input;
        json refusal; // "<accepted>" when taken
        const char* viewPath = nullptr; // JSON pointer into the managed view
        json stored = nullptr;
    } rows[] = {
        {"size 1", {{"maxSize", 1}}, "<accepted>", "/maxSize", 1},
        {"size 256", {{"maxSize", 256}}, "<accepted>", "/maxSize", 256},
        {"size 0", {{"maxSize", 0}}, {{"maxSize", invalid}}},
        {"size 257", {{"maxSize", 257}}, {{"maxSize", invalid}}},
        {"negative size", {{"maxSize", -1}}, {{"maxSize", invalid}}},
        {"priority 0 and 65535", {{"differingMx", {{"mx1", {{"prio", 0}}}, {"mx2", {{"prio", 65535}}}}}}, "<accepted>"},
        {"priority -1", {{"differingMx", {{"mx1", {{"prio", -1}}}}}}, {{"differingMx", {{"mx1", {{"prio", invalid}}}}}}},
        {"priority 65536", {{"differingMx", {{"mx2", {{"prio", 65536}}}}}},
         {{"differingMx", {{"mx2", {{"prio", invalid}}}}}}},
        {"empty host name", {{"hostname", ""}}, "<accepted>"},
        {"host name", {{"hostname", "smtp.example.org"}}, "<accepted>", "/hostname", "smtp.example.org"},
        {"host name with a line feed", {{"hostname", "smtp.example.org\nrelayhost = evil"}}, {{"hostname", invalid}}},
        {"host name without a domain", {{"hostname", "smtp"}}, {{"hostname", "Host name without a domain"}}},
        // "$" also matches before a final line feed.
        {"host name ending in a line feed", {{"hostname", "smtp.example.org\n"}}, {{"hostname", invalid}}},
        {"SPF across lines", {{"defaultSpfRecord", "v=spf1 a\n@ IN TXT x"}}, {{"defaultSpfRecord", invalid}}},
        {"block list ending in a line feed", {{"denylists", {{"lists", {"zen.spamhaus.org\n"}}}}},
         {{"denylists", {{"lists", "Invalid input (zen.spamhaus.org\n)"}}}}},
        {"empty discovery host", {{"autodiscovery", {{"host", ""}}}}, {{"autodiscovery", {{"host", invalid}}}}},
        {"empty MX host", {{"differingMx", {{"mx1", {{"host", ""}}}}}}, {{"differingMx", {{"mx1", {{"host", invalid}}}}}}},
        {"empty SPF", {{"defaultSpfRecord", ""}}, "<accepted>"},
        {"bare SPF", {{"defaultSpfRecord", "v=spf1"}}, {{"defaultSpfRecord", invalid}}},
        {"SPF of 254", {{"defaultSpfRecord", "v=spf1 " + std::string(247, 'a')}}, "<accepted>"},
        {"SPF of 255", {{"defaultSpfRecord", "v=spf1 " + std::string(248, 'a')}}, {{"defaultSpfRecord", invalid}}},
        {"ciphers Strong", {{"tls", {{"ciphers", "Strong"}}}}, {{"tls", {{"ciphers", invalid}}}}},
        {"ciphers strong", {{"tls", {{"ciphers", "strong"}}}}, "<accepted>"},
        {"allow list filter", {{"allowlists", {{"lists", {"list.dnswl.org=127.0.[0..255].[0..255]"}}}}}, "<accepted>"},
        {"the same as a block list", {{"denylists", {{"lists", {"zen.spamhaus.org", "list.dnswl.org=127.0.[0..255].[0..255]"}}}}},
         {{"denylists", {{"lists", "Invalid input (list.dnswl.org=127.0.[0..255].[0..255])"}}}}},
        {"block list with a newline", {{"denylists", {{"lists", {"zen.spamhaus.org\nx"}}}}},
         {{"denylists", {{"lists", "Invalid input (zen.spamhaus.org\nx)"}}}}},
        {"block lists too large", {{"denylists", {{"lists", std::vector<std::string>(300, std::string(250, 'a'))}}}},
         {{"denylists", {{"lists", "Input too large"}}}}},
        {"lists not an array", {{"denylists", {{"lists", "zen.spamhaus.org"}}}}, {{"denylists", {{"lists", "Array expected"}}}}},
        {"outbound default", {{"ips", {{"outbound", {{"v4", "default"}}}}}}, "<accepted>", "/ips/outbound/v4", "default"},
        {"outbound with a suffix", {{"ips", {{"outbound", {{"v4", "192.0.2.10x"}}}}}},
         {{"ips", {{"outbound", {{"v4", invalid}}}}}}},
        {"outbound v6 in v4", {{"ips", {{"outbound", {{"v4", "::1"}}}}}}, {{"ips", {{"outbound", {{"v4", invalid}}}}}}},
        {"outbound xdefault", {{"ips", {{"outbound", {{"v4", "xdefault"}}}}}}, {{"ips", {{"outbound", {{"v4", invalid}}}}}}},
        {"outbound v6 disabled", {{"ips", {{"outbound", {{"v6", "disabled"}}}}}}, "<accepted>", "/ips/outbound/v6",
         "disabled"},
        {"inbound mode", {{"ips", {{"inbound", {{"mode", "some"}}}}}}, {{"ips", {{"inbound", {{"mode", invalid}}}}}}},
        {"inbound that passes the pattern but is no address", {{"ips", {{"inbound", {{"addresses", {"192.0.2.1", "fe80::1%qvnosuch"}}}}}}},
         {{"ips", {{"inbound", {{"addresses", "Invalid IP address: fe80::1%qvnosuch"}}}}}}},
        {"unknown key", {{"relayhost", "x"}}, {{"relayhost", "Unexpected input"}}},
        {"null", {{"hostname", nullptr}}, {{"hostname", invalid}}},
        {"string for a flag", {{"limitOutbound", "yes"}}, {{"limitOutbound", invalid}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        exec("UPDATE MAILSERVERS SET MS_MANAGED=1");
        SmtpServer smtp(*mx1, *conn, "en");
        EXPECT_EQ(refusalOf([&] { smtp.edit(r.input); }), r.refusal);
        if (r.viewPath) {
            json view = smtp;
            EXPECT_EQ(view.at(json::json_pointer(r.viewPath)), r.stored) << view.dump();
        }
    }

    // Addresses come out canonical; the current value records nothing.
    exec("UPDATE MAILSERVERS SET MS_MANAGED=1");
    SmtpServer smtp(*mx1, *conn, "en");
    smtp.edit(json{{"ips", {{"outbound", {{"v6", "2001:DB8:0:0:0:0:0:1"}}}, {"inbound", {{"addresses", {"2001:DB8::10"}}}}}}});
    EXPECT_EQ(smtp.configureBody()["out_ipv6"], "2001:db8::1");
    smtp.modified.clear();
    smtp.edit(json{{"maxSize", 25}, {"hostname", ""}, {"limitOutbound", false}});
    EXPECT_TRUE(smtp.modified.empty());
}

TEST_P(MailDb, SwitchingSmtpManagementOnConfiguresTheService)
{
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport(), -1);
    exec("UPDATE SERVICEFEATURES SET SF_ENABLED=1 WHERE SF_FEATURE='DKIM'");
    {
        SmtpServer smtp(*mx1, *conn, "en");
        smtp.edit(json{{"managed", true}, {"antivirus", {{"enabled", true}}}, {"limitOutbound", true},
            {"denylists", {{"enabled", true}, {"lists", {"zen.spamhaus.org", "bl.spamcop.net"}}}},
            {"allowlists", {{"enabled", true}}}, {"tls", {{"enabled", true}, {"certificate", 5}, {"smtps", true},
                {"force", true}, {"ciphers", "strong"}}},
            {"ips", {{"inbound", {{"mode", "selected"}, {"addresses", {"192.0.2.10", "2001:db8::10"}}}},
                {"outbound", {{"v4", "192.0.2.10"}, {"v6", "disabled"}}}}}});
        // The save sends the configuration once it is committed.
        smtp.save(*conn, admin);
        EXPECT_FALSE(smtp.dnsChanged());
    }
    EXPECT_EQ(text("SELECT MS_MANAGED, MS_AUTOSPF, MS_SSLCERT, MS_SSLMODE, MS_DNSBL, COALESCE(MS_DNSWL, '-'), "
                   "MS_INBOUND_IPS, MS_OUTBOUND_IPV4, COALESCE(MS_OUTBOUND_IPV6, '-'), MS_DISABLE_IPV6, "
                   "MS_CONFIGVERSION FROM MAILSERVERS"),
        "1:v=spf1 a mx ~all:5:15:zen.spamhaus.org,bl.spamcop.net:-:3:1:-:1:1");
    EXPECT_EQ(text("SELECT MI_IPID FROM MAILSERVERIPS ORDER BY MI_IPID"), "1;2");
    EXPECT_EQ(text("SELECT LOG_MESSAGE, LOG_EVENTID FROM LOG ORDER BY LOG_ID"),
        "Added IP to SMTP server:12;Added IP to SMTP server:12;Enabled SMTP server management:10");
    EXPECT_TRUE(mx1->hasMailService());
    std::vector<std::string> watched = mx1->getWatchedServices();
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (std::vector<std::string>{"clamav-daemon.service", "opendkim.service", "postfix@-.service",
                           "qvlogparse.service"}));

    std::vector<json> packets = sent(link1, "QV.smtp.configure");
    ASSERT_EQ(packets.size(), 1u);
    std::vector<json> configurations = packets;
    json body = packets[0];
    EXPECT_EQ(body["ssl_key"], "-----BEGIN PRIVATE KEY-----\nkey5\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(body["ssl_ca"], std::string(kChainA).substr(0, sizeof(kChainA) - 2) + "\n" +
                                  std::string(kChainB).substr(0, sizeof(kChainB) - 2));
    for (const char* k : {"ssl_key", "ssl_ca"})
        body.erase(k);
    EXPECT_EQ(body, json({{"server", "postfix"}, {"revision", 1}, {"ssl", true}, {"ssl_crt", "crt5"}, {"sslmode", 15},
                        {"ips", {"192.0.2.10", "2001:db8::10"}}, {"out_ipv4", "192.0.2.10"}, {"out_ipv6", ""},
                        {"hideIp", false}, {"msgsize", 25}, {"antivirus", true}, {"spamfilter", false},
                        {"greylist", false}, {"dnsbl", {"zen.spamhaus.org", "bl.spamcop.net"}}, {"dkim", true},
                        {"srs", false}, {"dane", false}, {"limit", true}, {"subaddr", false}, {"bccIn", false},
                        {"bccOut", false}}));

    // The view shows the certificate in short, the addresses as objects.
    SmtpServer loaded(*mx1, *conn, "en");
    json view = loaded;
    EXPECT_EQ(view["tls"]["certificate"]["name"], "mail.example.org");
    EXPECT_FALSE(view["tls"]["certificate"].contains("key"));
    EXPECT_EQ(view["ips"]["inbound"]["addresses"].size(), 2u);
    EXPECT_EQ(view["ips"]["outbound"]["v4"]["address"], "192.0.2.10");
    // Switched on, and not in effect before the agent has taken the
    // configuration sent above.
    EXPECT_EQ(view["dkim"],
        json({{"active", false}, {"enabled", true}, {"name", "OpenDKIM"}, {"version", "2.11.0"}}));
    EXPECT_EQ(view["antivirus"],
        json({{"active", false}, {"enabled", true}, {"name", "ClamAV"}, {"version", "1.0.7"}}));
    EXPECT_EQ(view["pending"], true);
    EXPECT_FALSE(view["differingMx"].contains("mx1"));

    // Management cannot be switched off; TLS off keeps the mode bits.
    EXPECT_EQ(refusalOf([&] { loaded.edit(json{{"managed", false}}); }),
        json({{"managed", "Disabling of this service not possible."}}));
    SmtpServer again(*mx1, *conn, "en");
    again.edit(json{{"tls", {{"enabled", false}}}, {"ips", {{"inbound", {{"mode", "all"}}}}}});
    again.save(*conn, admin);
    EXPECT_EQ(text("SELECT COALESCE(MS_SSLCERT, '-'), MS_SSLMODE, MS_INBOUND_IPS FROM MAILSERVERS"), "-:15:0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM MAILSERVERIPS"), "2");
    EXPECT_FALSE(static_cast<json>(again).contains("tls"));
    packets = sent(link1, "QV.smtp.configure");
    ASSERT_EQ(packets.size(), 1u);
    for (const char* k : {"ssl", "ssl_key", "ssl_crt", "ssl_ca", "sslmode"})
        EXPECT_FALSE(packets[0].contains(k)) << k;
    EXPECT_EQ(packets[0]["ips"], 0);
    configurations.push_back(packets[0]);

    // A host name and allow-lists; every member of the configurations is
    // one the agent's SMTP module reads, and it reads no other.
    SmtpServer named(*mx1, *conn, "en");
    named.edit(json{{"hostname", "mail.example.org"},
        {"allowlists", {{"enabled", true}, {"lists", {"list.dnswl.org"}}}}});
    named.save(*conn, admin);
    packets = sent(link1, "QV.smtp.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["hostname"], "mail.example.org");
    configurations.push_back(packets[0]);
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.smtp.configure", configurations);
}

// A save refuses what would configure the service with another customer's
// or a foreign server's material, and writes nothing then.
TEST_P(MailDb, SmtpSaveRefusalsWriteNothing)
{
    managedSmtp();
    const std::string row = "SELECT MS_CONFIGVERSION, COALESCE(MS_SSLCERT, '-'), COALESCE(MS_OUTBOUND_IPV4, '-'), "
                            "COALESCE(MS_MX1_HOSTNAME, '-') FROM MAILSERVERS";
    const std::string before = text(row);
    struct Case {
        const char* what;
        json input;
        std::function<void(const std::function<void()>&)> check;
    } cases[] = {
        {"another customer's certificate", {{"tls", {{"enabled", true}, {"certificate", 6}}}},
         [](const std::function<void()>& fn) { EXPECT_THROW(fn(), basic_Object::NotFoundException); }},
        {"the system certificate", {{"tls", {{"enabled", true}, {"certificate", 7}}}},
         [](const std::function<void()>& fn) { EXPECT_THROW(fn(), basic_Object::NotFoundException); }},
        {"a certificate while TLS stays off", {{"tls", {{"enabled", false}, {"certificate", 5}}}},
         [](const std::function<void()>& fn) {
             EXPECT_EQ(refusalOf(fn), json({{"tls", {{"certificate", "TLS is not enabled"}}}}));
         }},
        {"TLS without a certificate", {{"tls", {{"enabled", true}}}},
         [](const std::function<void()>& fn) {
             EXPECT_EQ(refusalOf(fn), json({{"tls", {{"certificate", "Invalid input"}}}}));
         }},
        {"another server's address", {{"ips", {{"outbound", {{"v4", "192.0.2.20"}}}}}},
         [](const std::function<void()>& fn) { EXPECT_EQ(refusalOf(fn), json("Invalid IPv4 outbound IP submitted!")); }},
        {"an address no longer found", {{"ips", {{"outbound", {{"v4", "192.0.2.11"}}}}}},
         [](const std::function<void()>& fn) { EXPECT_EQ(refusalOf(fn), json("Invalid IPv4 outbound IP submitted!")); }},
        {"an inbound address of another server", {{"ips", {{"inbound", {{"mode", "selected"}, {"addresses", {"192.0.2.20"}}}}}}},
         [](const std::function<void()>& fn) { EXPECT_EQ(refusalOf(fn), json("Unknown IP address '192.0.2.20'")); }},
        {"selected without addresses", {{"ips", {{"inbound", {{"mode", "selected"}}}}}},
         [](const std::function<void()>& fn) {
             EXPECT_EQ(refusalOf(fn), json({{"ips", {{"inbound", {{"addresses", "Missing input"}}}}}}));
         }},
        {"differing MX without priorities",
         {{"differingMx", {{"enabled", true}, {"mx1", {{"host", "mx.example.org"}}}, {"mx2", {{"host", "mx2.example.org"}}}}}},
         [](const std::function<void()>& fn) {
             EXPECT_EQ(refusalOf(fn),
                 json({{"differingMx", {{"mx1", {{"prio", "Missing input"}}}, {"mx2", {{"prio", "Missing input"}}}}}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conn->begin();
        SmtpServer smtp(*mx1, *conn, "en");
        c.check([&] {
            smtp.edit(c.input);
            smtp.save(*conn, admin);
        });
        conn->rollback();
        EXPECT_EQ(text(row), before);
    }

    // Differing MX hosts are stored, and switching them off clears them.
    SmtpServer smtp(*mx1, *conn, "en");
    smtp.edit(json{{"differingMx", {{"enabled", true}, {"mx1", {{"host", "mx.example.org"}, {"prio", 10}}}}}});
    smtp.save(*conn, admin);
    EXPECT_EQ(text("SELECT MS_MX1_HOSTNAME, MS_MX1_PRIO FROM MAILSERVERS"), "mx.example.org:10");
    SmtpServer off(*mx1, *conn, "en");
    off.edit(json{{"differingMx", {{"enabled", false}}}});
    off.save(*conn, admin);
    EXPECT_EQ(text("SELECT COALESCE(MS_MX1_HOSTNAME, '-'), COALESCE(MS_MX1_PRIO, '-') FROM MAILSERVERS"), "-:-");

    // Without the agent nothing is saved.
    Server::disconnect(link1.conn);
    SmtpServer away(*mx1, *conn, "en");
    away.edit(json{{"maxSize", 50}});
    EXPECT_THROW(away.save(*conn, admin), basic_Object::NotAvailableException);
}

TEST_P(MailDb, ARenewedCertificateReachesEveryServiceUsingIt)
{
    managedSmtp();
    SmtpServer::parseSysinfo(*mx2, *conn, json::array({{{"type", "postfix"}, {"binversion", "3.5"}}}), -1);
    exec("UPDATE MAILSERVERS SET MS_MANAGED=1, MS_SSLCERT=5, MS_SSLMODE=1");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    ImapServer::parseSysinfo(*mx2, *conn, dovecotReport());
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1, PI_SSLCERT=5 WHERE PI_SERVERID=2");
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=0, PI_SSLCERT=5 WHERE PI_SERVERID=3");
    Objects::TlsCert certificate(*conn, 5, "en");

    // The second server's agent is gone: it is logged, the first still
    // gets its certificate.
    Server::disconnect(link2.conn);
    SmtpServer::updateTls(*conn, certificate);
    std::vector<json> smtp = sent(link1, "QV.smtp.updateSSL");
    ASSERT_EQ(smtp.size(), 1u);
    EXPECT_EQ(smtp[0]["ssl_crt"], "crt5");
    ImapServer::updateTls(*conn, certificate);
    std::vector<json> imap = sent(link1, "QV.popimap.updateSSL");
    ASSERT_EQ(imap.size(), 1u);
    EXPECT_TRUE(imap[0].contains("ssl_ca"));
    // The certificate alone, as the agent's modules take it.
    const json declared = documentmembers::declaredMembers();
    documentmembers::holdToDeclaration(declared, "QV.smtp.updateSSL", smtp);
    documentmembers::holdToDeclaration(declared, "QV.popimap.updateSSL", imap);

    // A certificate without chain sends no "ssl_ca".
    exec("UPDATE SSLCERTS SET SSL_CACHAIN=NULL");
    ImapServer::updateTls(*conn, Objects::TlsCert(*conn, 5, "en"));
    imap = sent(link1, "QV.popimap.updateSSL");
    ASSERT_EQ(imap.size(), 1u);
    EXPECT_FALSE(imap[0].contains("ssl_ca"));
}

// The alias map of an agent with an old configuration: a row that would
// end its map line or add an entry of its own is left out, the rest goes.
TEST_P(MailDb, TheAliasMapCarriesOnlyPlainAddresses)
{
    managedSmtp();
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (100, 1, 'web100')");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', 100)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (70, 7, '')");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (8, 'old.example', 100)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (80, 8, '')");
    const std::string ms = text("SELECT MS_ID FROM MAILSERVERS");
    auto mailbox = [&](int id, const std::string& name, int type, int forward, int srs, int status = 0,
                       const char* domain = "example.org", int subdomain = 70, const char* ts = "2026-01-01 00:00:00") {
        const std::string sql = "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, "
                                "MB_SUBDOMAINID, MB_TYPE, MB_FORWARD, MB_FORWARD_SRS, MB_STATUS, MB_UPDATETS) VALUES (:1, " +
                                ms + ", 100, :2, :3, :4, :5, :6, :7, :8, :9)";
        auto s = conn->prepare(sql.c_str());
        const uint32_t i = id, t = type, f = forward, r = srs, st = status, sd = subdomain;
        s->bindUInt32(&i);
        s->bindString(name.c_str());
        s->bindString(domain);
        s->bindUInt32(&sd);
        s->bindUInt32(&t);
        s->bindUInt32(&f);
        s->bindUInt32(&r);
        s->bindUInt32(&st);
        s->bindString(ts);
        s->execute();
    };
    auto add = [&](const std::string& sql, const std::string& value) {
        auto s = conn->prepare(sql.c_str());
        s->bindString(value.c_str());
        s->execute();
    };
    mailbox(1, "info", 1, 1, 1);
    add("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (1, :1)", "sales");
    add("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (1, :1)", "evil\nroot");
    add("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (1, :1)", "two words");
    add("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (1, :1)", "a@example.net");
    add("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (1, :1)", "b@example.net, root@localhost");
    mailbox(2, "fwd", 0, 1, 0);
    add("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (2, :1)", "srs=c@example.net");
    mailbox(3, "nothing", 0, 0, 0);
    mailbox(4, "gone", 1, 0, 0, 4);
    mailbox(5, "x:y", 1, 0, 0);
    // Changed before the cut-off only: left out.
    mailbox(6, "ancient", 1, 0, 0, 0, "old.example", 80, "2025-07-31 23:59:59");

    SmtpServer smtp(*mx1, *conn, "en");
    EXPECT_EQ(smtp.aliasMap(*conn),
        json({{"example.org",
            {{"sales", {"info@example.org"}}, {"info", {"info@example.org", "srs=a@example.net", "info@example.org"}},
                {"fwd", {"srs=c@example.net"}}}}}));
    // Domains of local parts of targets, as the agent's SMTP module reads them.
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.smtp.fixAliases",
        {smtp.aliasMap(*conn)});
    // Nothing to send sends nothing.
    exec("DELETE FROM MAILALIASES");
    exec("DELETE FROM MAILFORWARDS");
    exec("DELETE FROM MAILBOXES");
    sent(link1, "QV.smtp.fixAliases");
    smtp.fixAliases(*conn);
    EXPECT_TRUE(sent(link1, "QV.smtp.fixAliases").empty());
}

// A change stored while its send found no agent (the agent went away
// between the save and the commit) goes out at the agent's next report,
// whatever its software's version: the panel's revision is ahead of the
// one the agent runs. At the same revision the report sends nothing.
TEST_P(MailDb, AStoredRevisionAheadOfTheAgentsGoesOutAtItsNextReport)
{
    managedSmtp();
    sent(link1, "QV.smtp.configure");
    exec("UPDATE MAILSERVERS SET MS_CONFIGVERSION=5 WHERE MS_SERVERID=2");
    SmtpServer::parseSysinfo(*mx1, *conn, postfixReport(), -1);
    std::vector<json> packets = sent(link1, "QV.smtp.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["revision"], 5);
    json caughtUp = postfixReport();
    caughtUp[2]["revision"] = 5;
    SmtpServer::parseSysinfo(*mx1, *conn, caughtUp, -1);
    EXPECT_TRUE(sent(link1, "QV.smtp.configure").empty());

    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1, PI_CONFIGVERSION=3, PI_CLIENTVERSION=2");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    packets = sent(link1, "QV.popimap.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["revision"], 3);
    exec("UPDATE POP3IMAPSERVERS SET PI_CLIENTVERSION=3");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    EXPECT_TRUE(sent(link1, "QV.popimap.configure").empty());
    // An unmanaged service is never sent its configuration.
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=0, PI_CONFIGVERSION=4");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    EXPECT_TRUE(sent(link1, "QV.popimap.configure").empty());
}

TEST_P(MailDb, TheDovecotReportAndItsConfiguration)
{
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    EXPECT_EQ(text("SELECT PI_NAME, PI_TYPE, PI_VERSION, PI_FOUND, PI_MANAGED, PI_CFG_NOCRAM, PI_CFG_AUTOFOLDERS FROM "
                   "POP3IMAPSERVERS"),
        "dovecot:0:2.3.19:1:0:1:1");
    EXPECT_EQ(mx1->getServices(Server::ServiceStatus::IMAP).size(), 1u);
    EXPECT_TRUE(mx1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.popimap.configure").empty());
    {
        ImapServer imap(*mx1, *conn, "en");
        EXPECT_EQ(static_cast<json>(imap), json({{"name", "dovecot"}, {"version", "2.3.19"},
                                               {"packageVersion", "1:2.3.19"}, {"config", "/etc/dovecot"},
                                               {"managed", false}}));
        // Host name fallback: the reported name, else the host id.
        EXPECT_EQ(imap.getServerName(), "mx1");
        EXPECT_TRUE(imap.noCram());
        // An unmanaged service records why nothing is sent.
        imap.updateConfig(*conn);
        EXPECT_EQ(text("SELECT PI_STATUS, PI_STATUSMSG FROM POP3IMAPSERVERS"), "3:Configuration ok.");
        // {"managed": false} on an unmanaged service changes nothing.
        imap.edit(json{{"managed", false}});
        EXPECT_TRUE(imap.modified.empty());
        imap.edit(json{{"managed", true}, {"tls", {{"enabled", true}, {"certificate", 5}, {"imaps", true}}},
            {"quotaWarning", true}, {"webmailUrl", "https://webmail.example.org:8443/roundcube"}});
        imap.save(*conn, admin);
    }
    EXPECT_EQ(text("SELECT PI_MANAGED, PI_SSLCERT, PI_SSLMODE, PI_CONFIGVERSION, PI_WEBMAIL_URL FROM POP3IMAPSERVERS"),
        "1:5:2:1:https://webmail.example.org:8443/roundcube");
    EXPECT_EQ(text("SELECT LOG_MESSAGE, LOG_EVENTID, LOG_DATA FROM LOG"),
        "Enabled POP3/IMAP server management:11:dovecot (mx1)");
    EXPECT_EQ(mx1->getWatchedServices(), std::vector<std::string>{"dovecot.service"});
    std::vector<json> packets = sent(link1, "QV.popimap.configure");
    ASSERT_EQ(packets.size(), 1u);
    json body = packets[0];
    EXPECT_EQ(body["ssl_ca"].get<std::string>().find("BBBB"), body["ssl_ca"].get<std::string>().rfind("BBBB"));
    for (const char* k : {"ssl_key", "ssl_ca"})
        body.erase(k);
    EXPECT_EQ(body, json({{"ssl", true}, {"ssl_crt", "crt5"}, {"sslports", true}, {"quotawarning", true},
                        {"imapconn", -1}, {"pop3conn", -1}, {"server", "dovecot"}, {"revision", 1}}));
    {
        // With a host name, TLS forced and strong ciphers, every member is
        // one the agent's POP3/IMAP module reads, and it reads no other.
        ImapServer imap(*mx1, *conn, "en");
        imap.edit(json{{"hostname", "imap.example.org"}, {"tls", {{"force", true}, {"ciphers", "strong"}}}});
        imap.save(*conn, admin);
        std::vector<json> configurations = sent(link1, "QV.popimap.configure");
        ASSERT_EQ(configurations.size(), 1u);
        EXPECT_EQ(configurations[0]["hostname"], "imap.example.org");
        configurations.push_back(packets[0]);
        documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.popimap.configure",
            configurations);
        exec("UPDATE POP3IMAPSERVERS SET PI_HOSTNAME=NULL, PI_SSLMODE=2, PI_CONFIGVERSION=1");
    }

    // The agent asks for its configuration again at the acknowledged
    // revision: it goes out with one more, the stored one stays.
    exec("UPDATE POP3IMAPSERVERS SET PI_CLIENTVERSION=1");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport("2.3.19", true));
    packets = sent(link1, "QV.popimap.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["revision"], 2);
    EXPECT_EQ(text("SELECT PI_CONFIGVERSION FROM POP3IMAPSERVERS"), "1");
    // A version rise with the same request takes only the version path: at
    // the acknowledged revision it sends nothing.
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport("2.4.0", true));
    EXPECT_TRUE(sent(link1, "QV.popimap.configure").empty());
    EXPECT_EQ(text("SELECT PI_STATUSMSG, PI_VERSION FROM POP3IMAPSERVERS"), "Configuration ok.:2.4.0");
    // A stored version of NULL counts as 0.
    exec("UPDATE POP3IMAPSERVERS SET PI_VERSION=NULL, PI_CONFIGVERSION=7");
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport("2.4.0"));
    EXPECT_EQ(sent(link1, "QV.popimap.configure").size(), 1u);

    // Management cannot be switched off; the view hides the certificate
    // material.
    ImapServer managed(*mx1, *conn, "en");
    EXPECT_EQ(refusalOf([&] { managed.edit(json{{"managed", false}}); }),
        json("Disabling of this service not possible."));
    json view = managed;
    EXPECT_EQ(view["tls"]["certificate"]["id"], 5);
    EXPECT_FALSE(view["tls"]["certificate"].contains("key"));
    EXPECT_EQ(view["services"].size(), 1u);
    // Only the reporting server's row is touched by another's report.
    ImapServer::parseSysinfo(*mx2, *conn, nullptr);
    EXPECT_EQ(text("SELECT PI_FOUND FROM POP3IMAPSERVERS WHERE PI_SERVERID=2"), "1");
    ImapServer::parseSysinfo(*mx1, *conn, nullptr);
    EXPECT_EQ(text("SELECT PI_FOUND, PI_MANAGED FROM POP3IMAPSERVERS WHERE PI_SERVERID=2"), "0:1");
    EXPECT_NO_THROW(ImapServer(*mx1, *conn, "en"));
    EXPECT_THROW(ImapServer::parseSysinfo(*mx1, *conn, json("dovecot")), std::runtime_error);
}

TEST_P(MailDb, ImapSettingsInputAndSaveRefusals)
{
    ImapServer::parseSysinfo(*mx2, *conn, dovecotReport());
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1");
    const json invalid = "Invalid input";
    struct Row {
        const char* what;
        json input;
        json refusal;
    } rows[] = {
        {"limits 1 and 9999", {{"limits", {{"maxImapConnections", 1}, {"maxPop3Connections", 9999}}}}, "<accepted>"},
        {"limit 0", {{"limits", {{"maxImapConnections", 0}}}}, {{"limits", {{"maxImapConnections", invalid}}}}},
        {"limit 10000", {{"limits", {{"maxPop3Connections", 10000}}}}, {{"limits", {{"maxPop3Connections", invalid}}}}},
        {"ciphers compatible", {{"tls", {{"ciphers", "compatible"}}}}, "<accepted>"},
        {"ciphers legacy", {{"tls", {{"ciphers", "legacy"}}}}, {{"tls", {{"ciphers", invalid}}}}},
        {"empty host name", {{"hostname", ""}}, "<accepted>"},
        {"host name with a directive", {{"hostname", "imap.example.org\nssl = no"}}, {{"hostname", invalid}}},
        {"host name ending in a line feed", {{"hostname", "imap.example.org\n"}}, {{"hostname", invalid}}},
        {"webmail path across lines", {{"webmailUrl", "https://webmail.example.org/a\nb"}}, {{"webmailUrl", invalid}}},
        {"webmail javascript", {{"webmailUrl", "javascript:alert(1)"}}, {{"webmailUrl", invalid}}},
        {"webmail port 65536", {{"webmailUrl", "https://webmail.example.org:65536/"}}, {{"webmailUrl", invalid}}},
        {"webmail port 65535", {{"webmailUrl", "HTTPS://webmail.example.org:65535/"}}, "<accepted>"},
        {"managed not a flag", {{"managed", "no"}}, {{"managed", invalid}}},
        {"unknown key", {{"ssl", true}}, {{"ssl", "Unexpected input"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ImapServer imap(*mx2, *conn, "en");
        EXPECT_EQ(refusalOf([&] { imap.edit(r.input); }), r.refusal);
    }
    // With an empty host name clients use the server's reported name.
    EXPECT_EQ(ImapServer(*mx2, *conn, "en").getServerName(), "mail.example.net");

    const std::string row = "SELECT PI_CONFIGVERSION, COALESCE(PI_SSLCERT, '-') FROM POP3IMAPSERVERS";
    for (uint64_t certificate : {0ull, 6ull, 7ull, 99ull}) {
        SCOPED_TRACE(certificate);
        ImapServer imap(*mx2, *conn, "en");
        imap.edit(json{{"tls", {{"enabled", true}, {"certificate", certificate}}}});
        if (certificate == 0)
            EXPECT_EQ(refusalOf([&] { imap.save(*conn, admin); }), json({{"tls", {{"certificate", invalid}}}}));
        else
            EXPECT_THROW(imap.save(*conn, admin), basic_Object::NotFoundException);
        EXPECT_EQ(text(row), "0:-");
    }
    // TLS on with nothing else: mode 0, the certificate set.
    ImapServer imap(*mx2, *conn, "en");
    imap.edit(json{{"tls", {{"enabled", true}, {"certificate", 5}}}});
    imap.save(*conn, admin);
    EXPECT_EQ(text("SELECT PI_SSLMODE, PI_SSLCERT FROM POP3IMAPSERVERS"), "0:5");
    // A certificate row that is gone makes the service unloadable rather
    // than configured without it.
    exec("DELETE FROM SSLCERTS WHERE SSL_ID=5");
    EXPECT_THROW(ImapServer(*mx2, *conn, "en"), basic_Object::NotFoundException);
    // Without the agent nothing is saved.
    exec("UPDATE POP3IMAPSERVERS SET PI_SSLCERT=NULL");
    Server::disconnect(link2.conn);
    ImapServer away(*mx2, *conn, "en");
    away.edit(json{{"quotaWarning", true}});
    EXPECT_THROW(away.save(*conn, admin), basic_Object::NotAvailableException);
    EXPECT_EQ(text("SELECT PI_CFG_QUOTAWARNING FROM POP3IMAPSERVERS"), "0");
}

// A save inside its caller's transaction sends nothing before that
// transaction's COMMIT, and nothing at all when the caller rolls back: the
// agent never runs settings the panel does not keep.
TEST_P(MailDb, AServiceSaveSendsOnlyAfterItsCallersCommit)
{
    ImapServer::parseSysinfo(*mx1, *conn, dovecotReport());
    sent(link1, "");
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "committed" : "rolled back");
        DB::Transaction outer(*conn);
        ImapServer imap(*mx1, *conn, "en");
        imap.edit(json{{"managed", true}, {"hostname", "imap.example.org"}});
        imap.save(*conn, admin);
        EXPECT_TRUE(sent(link1, "QV.popimap.configure").empty()) << "sent before the COMMIT";
        if (kept)
            outer.commit();
        else
            outer.rollback();
        const std::vector<json> packets = sent(link1, "QV.popimap.configure");
        ASSERT_EQ(packets.size(), kept ? 1u : 0u);
        EXPECT_EQ(text("SELECT PI_MANAGED || ':' || COALESCE(PI_HOSTNAME, '-') FROM POP3IMAPSERVERS"),
            kept ? "1:imap.example.org" : "0:-");
        if (kept) {
            EXPECT_EQ(packets[0]["hostname"], "imap.example.org") << packets[0].dump();
        }
    }
}

// Every filter of the table reaches every place of the SMTP service by its
// entry alone: the agent's report of its software and daemons, its switch
// in the change set, the stored row, the configuration sent, the daemons
// watched, the service's document, the refusal while its software is
// missing, and its line on the server page.
TEST_P(MailDb, EachMailFilterOfTheTableIsReportedSwitchedSentWatchedAndShown)
{
    const std::vector<Objects::MailFilter>& filters = Objects::mailFilters();
    json report = {{"type", "postfix"}, {"binversion", "3.7.2"}, {"units", {{"postfix", "postfix@-.service"}}}};
    for (size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].reported)
            report[filters[i].reported] = filters[i].software ? json("1." + std::to_string(i)) : json(true);
        for (const Objects::MailFilterUnit& unit : filters[i].units)
            report["units"][unit.key] = std::string(unit.key) + ".service";
    }
    SmtpServer::parseSysinfo(*mx1, *conn, json::array({report}), -1);
    const auto services = mx1->getServices(Server::ServiceStatus::SMTP);
    for (const Objects::MailFilter& f : filters)
        for (const Objects::MailFilterUnit& unit : f.units) {
            ASSERT_TRUE(services.count(unit.key)) << unit.key;
            EXPECT_EQ(services.at(unit.key).title, unit.title);
            EXPECT_EQ(services.at(unit.key).unit, std::string(unit.key) + ".service");
        }
    {
        SmtpServer smtp(*mx1, *conn, "en");
        smtp.edit(json{{"managed", true}});
        smtp.save(*conn, admin);
    }
    sent(link1, "");

    for (size_t i = 0; i < filters.size(); ++i) {
        const Objects::MailFilter& f = filters[i];
        SCOPED_TRACE(f.key);
        const auto change = [&](bool on) { return f.group ? json{{f.key, {{"enabled", on}}}} : json{{f.key, on}}; };
        const std::string stored = f.column
            ? "SELECT " + std::string(f.column) + " FROM MAILSERVERS WHERE MS_SERVERID=2"
            : "SELECT SF_ENABLED FROM SERVICEFEATURES WHERE SF_FEATURE='" + std::string(f.feature) + "'";
        for (const bool on : {true, false}) {
            SCOPED_TRACE(on ? "on" : "off");
            SmtpServer smtp(*mx1, *conn, "en");
            smtp.edit(change(on));
            smtp.save(*conn, admin);
            EXPECT_EQ(text(stored), on ? "1" : "0");
            const std::vector<json> packets = sent(link1, "QV.smtp.configure");
            ASSERT_EQ(packets.size(), 1u);
            // Its switch and no other filter's.
            for (const Objects::MailFilter& g : filters) {
                ASSERT_TRUE(packets[0].contains(g.sent)) << g.sent;
                EXPECT_EQ(packets[0][g.sent], on && &g == &f) << g.sent;
            }
            const std::vector<std::string> watched = mx1->getWatchedServices();
            for (const Objects::MailFilterUnit& unit : f.units)
                EXPECT_EQ(std::count(watched.begin(), watched.end(), std::string(unit.key) + ".service"), on ? 1 : 0)
                    << unit.key;
            const json view = SmtpServer(*mx1, *conn, "en");
            if (!f.group) {
                EXPECT_EQ(view[f.key], on);
                continue;
            }
            EXPECT_EQ(view[f.key]["enabled"], on);
            EXPECT_EQ(view[f.key]["active"], false) << "before the agent took it";
            if (f.software) {
                EXPECT_EQ(view[f.key]["name"], f.software);
                EXPECT_EQ(view[f.key]["version"], "1." + std::to_string(i));
            }
        }
    }

    // Reported without any filter's software: a switch that needs it is
    // refused, naming the filter, and nothing is stored.
    json bare = {{"type", "postfix"}, {"binversion", "3.7.2"}};
    SmtpServer::parseSysinfo(*mx1, *conn, json::array({bare}), -1);
    for (const Objects::MailFilter& f : filters) {
        if (!f.unavailable)
            continue;
        SCOPED_TRACE(f.key);
        conn->begin();
        SmtpServer smtp(*mx1, *conn, "en");
        EXPECT_EQ(refusalOf([&] {
            smtp.edit(json{{f.key, {{"enabled", true}}}});
            smtp.save(*conn, admin);
        }),
            json({{f.key, {{"enabled", f.unavailable}}}}));
        conn->rollback();
    }

    // The server page lists the SMTP filters the table gives a line (in
    // an order of its own), each with its label in both catalogues.
    const auto read = [](const std::string& path) {
        std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/../webapp/" + path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string page = read("app/views/servers/MailFilters.js");
    std::vector<std::string> shown, wanted;
    const std::regex line(R"(\{ key: '(\w+)', service: 'smtp' \})");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), line); it != std::sregex_iterator(); ++it)
        shown.push_back((*it)[1]);
    for (const Objects::MailFilter& f : filters)
        if (f.browserLine)
            wanted.push_back(f.key);
    std::sort(shown.begin(), shown.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(shown, wanted);
    for (const char* catalogue : {"i18n/en.json", "i18n/de.json"}) {
        const json labels = json::parse(read(catalogue));
        for (const std::string& key : wanted)
            EXPECT_TRUE(labels.contains("mailFilters." + key)) << catalogue << ": " << key;
    }
}

QV_ON_BOTH_BACKENDS(MailDb);

} // namespace

} // namespace mailserverobjects_test
