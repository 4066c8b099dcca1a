// The web side of a managed server on SQLite and on the suite's MariaDB: the
// web servers its agent reports, switching their management on, their
// addresses and the configuration packet the agent receives over a real
// control-protocol connection (a socket pair), the web runtimes and the
// web statistics settings.

#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Web/WsStatsSettings.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/Util/TlsCert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace webserverobjects_test {

using nlohmann::json;
using Objects::Server;
using Objects::WebRuntime;
using Objects::WebServer;
using Objects::WsStatsSettings;
using serviceobjecttest::refusalOf;

namespace {

// Server 2 "web1" has two IPv4 addresses and one IPv6 address; server 3
// "web2" exactly one of each family. Both agents are logged in over one
// socket pair each, whose far ends the tests read.
class WebDb : public serviceobjecttest::TwoAgentsDb {
protected:
    WebDb() : TwoAgentsDb(Pool::None) {}

    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (1, 2, 4, '192.0.2.10', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (2, 2, 6, '2001:db8::10', 64, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (3, 2, 4, '192.0.2.11', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (4, 3, 4, '192.0.2.20', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (5, 3, 6, '2001:db8::20', 64, 1)",
             })
            exec(sql);
    }

    // What an agent with Apache (and the HTTP/2 module) and NGINX reports.
    static json report()
    {
        return json::array({
            {{"type", "apache"}, {"binversion", "2.4.62"}, {"pkgversion", "2.4.62-1"}, {"config", "/etc/apache2"},
             {"modules", {"ssl", "http2"}}, {"units", {{"apache", "apache2.service"}, {"nginx", "nginx.service"}}}},
            {{"type", "lighttpd"}},
            "not an object",
            {{"type", "nginx"}, {"binversion", 1}, {"htdocs_path", "public"},
             {"units", {{"nginx", "nginx.service"}, {"qvlogsplit", "qvlogsplit.service"}}}},
        });
    }

    Server::Ptr& web1 = agent1;
    Server::Ptr& web2 = agent2;
};

TEST_P(WebDb, TheAgentsReportKeepsOneRowPerWebServer)
{
    WebServer::parseSysinfo(*web1, *conn, report());
    EXPECT_EQ(text("SELECT WS_NAME, WS_TYPE, WS_FOUND, WS_MANAGED, "
                   "COALESCE(WS_MODULES, '-'), WS_HTDOCSPATH FROM WEBSERVERS ORDER BY WS_NAME"),
        "apache:0:1:0:ssl;http2:htdocs;nginx:2:1:0:-:public");
    // New web servers are not managed: their units are known, not watched,
    // and nothing is pushed.
    EXPECT_EQ(web1->getServices(Server::ServiceStatus::WEB).size(), 3u);
    EXPECT_TRUE(web1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.web.configure").empty());

    std::list<WebServer> found = WebServer::list(*conn, *web1, "en");
    ASSERT_EQ(found.size(), 2u);
    json apache = found.front();
    EXPECT_EQ(apache, json({{"name", "apache"}, {"managed", false}, {"pkgVersion", "2.4.62-1"}, {"version", "2.4.62"},
                          {"modules", {"ssl", "http2"}}, {"ips", json::array()}, {"reverseProxy", false}}));
    EXPECT_FALSE(static_cast<json>(found.back()).contains("reverseProxy"));

    // null changes nothing; an empty list leaves the rows, not found.
    WebServer::parseSysinfo(*web1, *conn, nullptr);
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERS WHERE WS_FOUND=1"), "2");
    EXPECT_THROW(WebServer::parseSysinfo(*web1, *conn, json::object()), std::runtime_error);
    WebServer::parseSysinfo(*web1, *conn, json::array());
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERS WHERE WS_FOUND=0"), "2");
    EXPECT_TRUE(WebServer::list(*conn, *web1, "en").empty());
    // A web server of another server is not this server's.
    EXPECT_THROW(WebServer(*conn, *web2, "apache", "en"), basic_Object::NotFoundException);
}

// The web server's own document holds what the agent's web module reads.
TEST_P(WebDb, TheWebServersDocumentHoldsWhatItsReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    WebServer::parseSysinfo(*web2, *conn, report());
    WebServer apache(*conn, *web2, "apache", "en");
    apache.edit(json{{"managed", true}});
    apache.save(*conn, &admin);
    std::vector<json> docs = sent(link2, "QV.web.configure");
    // The default certificate with a chain.
    exec("UPDATE SSLCERTS SET SSL_CACHAIN=SSL_CRT WHERE SSL_SYSTEM=1");
    WebServer::updateConfig(*web2, *conn, "apache");
    for (json& doc : sent(link2, "QV.web.configure"))
        docs.push_back(std::move(doc));
    documentmembers::holdToDeclaration(declared, "QV.web.configure", docs);
}

// The only web server of a server with one address of each family takes
// both and a TLS group; the agent then receives the listen and TLS set-up
// with the panel's default certificate, made once and kept encrypted.
TEST_P(WebDb, SwitchingManagementOnConfiguresTheWebServer)
{
    WebServer::parseSysinfo(*web2, *conn, report());
    {
        WebServer apache(*conn, *web2, "apache", "en");
        apache.edit(json{{"managed", true}});
        apache.save(*conn, &admin);
        EXPECT_EQ(apache.getIpAddresses().size(), 2u);
    }
    EXPECT_EQ(text("SELECT WI_IPID FROM WEBSERVERIPS ORDER BY WI_IPID"), "4;5");
    EXPECT_EQ(text("SELECT IG_NAME, IG_TYPE, IG_SSL, IG_HTTP2 FROM IPGROUPS"),
        "default:0:5:1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Enabled Web server management'"), "1");
    EXPECT_EQ(web2->getWatchedServices(), std::vector<std::string>{"apache2.service"});
    EXPECT_TRUE(web2->hasWebService());
    const std::string core = text("SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache' AND WS_SERVERID=3");
    EXPECT_NE(core, "0");

    // The save sent it once committed.
    std::vector<json> packets = sent(link2, "QV.web.configure");
    ASSERT_EQ(packets.size(), 1u);
    json body = packets[0];
    EXPECT_EQ(body["server"], "apache");
    EXPECT_EQ(std::to_string(body["revision"].get<int>()), core);
    EXPECT_EQ(body["interfaces"], json({"192.0.2.20:80", "[2001:db8::20]:80"}));
    EXPECT_EQ(body["ssl_interfaces"], json({"192.0.2.20:443", "[2001:db8::20]:443"}));
    EXPECT_EQ(body["ssl_notls1"], true);
    EXPECT_EQ(body["ssl_strong"], false);
    EXPECT_EQ(body["ssl_sni"]["interfaces"], json({"192.0.2.20:443", "[2001:db8::20]:443"}));
    TlsCert cert(body["ssl_sni"]["cert"].get<std::string>().c_str(), nullptr);
    EXPECT_NE(cert.getSubjectName().find("Default SSL Certificate"), std::string::npos);
    EXPECT_EQ(text("SELECT WS_STATUS, WS_STATUSMSG FROM WEBSERVERS WHERE WS_SERVERID=3 AND WS_NAME='apache'"),
        "2:Configuration ok, waiting for reload");
    // The key is stored encrypted and is the one that was sent.
    const std::string stored = text("SELECT SSL_KEY FROM SSLCERTS WHERE SSL_SYSTEM=1");
    EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(Crypt::decrypt(stored.c_str()), body["ssl_sni"]["key"].get<std::string>());

    // Until the agent confirms the revision every push sends it again, with
    // the same certificate.
    WebServer::updateConfig(*web2, *conn, "apache");
    packets = sent(link2, "QV.web.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["ssl_sni"]["cert"], body["ssl_sni"]["cert"]);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_SYSTEM=1"), "1");
    exec("UPDATE WEBSERVERS SET WS_CLIENTVERSION=WS_COREVERSION");
    WebServer::updateConfig(*web2, *conn, "apache");
    EXPECT_TRUE(sent(link2, "QV.web.configure").empty());
    EXPECT_EQ(text("SELECT WS_STATUS, WS_STATUSMSG FROM WEBSERVERS WHERE WS_SERVERID=3 AND WS_NAME='apache'"),
        "3:Configuration ok.");

    // Management cannot be switched off again.
    WebServer again(*conn, *web2, "apache", "en");
    EXPECT_EQ(refusalOf([&] { again.edit(json{{"managed", false}}); }), json("Disabling of this service not possible."));
    // A web server the server has not is only logged.
    WebServer::updateConfig(*web2, *conn, "lighttpd");
    EXPECT_TRUE(sent(link2, "QV.web.configure").empty());
}

TEST_P(WebDb, AnEditBringsTheAssignedAddressesInLineWithItsList)
{
    WebServer::parseSysinfo(*web1, *conn, report());
    exec("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) SELECT WS_ID, 3 FROM WEBSERVERS WHERE WS_NAME='nginx'");
    const std::string apacheCore = "SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'";
    {
        // Two IPv4 addresses: nothing is taken without a list.
        WebServer apache(*conn, *web1, "apache", "en");
        apache.edit(json{{"managed", true}});
        apache.save(*conn, &admin);
        EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERIPS WHERE WI_IPID<>3"), "0");
    }
    {
        // Upper-case IPv6 is the stored address; the address NGINX has stays
        // NGINX's; the first address with a change makes the default group.
        WebServer apache(*conn, *web1, "apache", "en");
        apache.edit(json{{"ips", {"192.0.2.10", "2001:DB8::10", "192.0.2.11"}}});
        apache.save(*conn, &admin);
        json view = apache;
        ASSERT_EQ(view["ips"].size(), 2u);
        EXPECT_EQ(view["ips"][0]["address"], "192.0.2.10");
        EXPECT_EQ(view["ips"][1]["address"], "2001:db8::10");
    }
    EXPECT_EQ(text("SELECT WS_NAME, WI_IPID FROM WEBSERVERIPS, WEBSERVERS WHERE WS_ID=WI_WEBSERVERID "
                   "ORDER BY WI_IPID"),
        "apache:1;apache:2;nginx:3");
    EXPECT_EQ(text("SELECT COUNT(*) FROM IPGROUPADDRS"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Added IP to web server'"), "2");
    const std::string before = text(apacheCore);

    // An edit without a list keeps every address (and the revision when
    // only the reverse-proxy mode changes).
    {
        WebServer apache(*conn, *web1, "apache", "en");
        apache.edit(json{{"reverseProxy", true}});
        apache.save(*conn, &admin);
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERIPS"), "3");
    EXPECT_EQ(text(apacheCore), before);
    EXPECT_EQ(text("SELECT WS_LOCALHOST FROM WEBSERVERS WHERE WS_NAME='apache'"), "1");

    // A shorter list takes the address from the web server and its groups.
    {
        WebServer apache(*conn, *web1, "apache", "en");
        apache.edit(json{{"ips", {"192.0.2.10"}}});
        apache.save(*conn, &admin);
        json others = apache.getOtherIps(*conn);
        std::set<std::string> available;
        for (const json& ip : others)
            if (ip["available"] == true)
                available.insert(ip["address"].get<std::string>());
        EXPECT_EQ(others.size(), 2u);
        EXPECT_EQ(available, std::set<std::string>{"2001:db8::10"});
    }
    EXPECT_EQ(text("SELECT IGA_IPID FROM IPGROUPADDRS"), "1");
    EXPECT_NE(text(apacheCore), before);

    // Reverse-proxy mode listens on the loopback address as well (what the
    // saves above sent is put aside).
    sent(link1, "");
    exec("UPDATE IPGROUPS SET IG_SSL=0");
    WebServer::updateConfig(*web1, *conn, "apache");
    std::vector<json> packets = sent(link1, "QV.web.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["interfaces"], json({"192.0.2.10:80", "127.0.0.1:80"}));
    EXPECT_FALSE(packets[0].contains("ssl_interfaces"));
    EXPECT_FALSE(packets[0].contains("ssl_sni"));

    // Without an address and without reverse-proxy mode nothing is sent.
    exec("UPDATE WEBSERVERS SET WS_MANAGED=1, WS_COREVERSION=5 WHERE WS_NAME='nginx'");
    exec("DELETE FROM WEBSERVERIPS WHERE WI_IPID=3");
    WebServer::updateConfig(*web1, *conn, "nginx");
    EXPECT_TRUE(sent(link1, "QV.web.configure").empty());
    EXPECT_EQ(text("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_NAME='nginx'"), "1");
}

// A managed web server whose configuration cannot go out (the agent went
// away during its report) does not stop the rest of the report.
TEST_P(WebDb, AReportGoesOnWhenAPushFails)
{
    WebServer::parseSysinfo(*web1, *conn, report());
    exec("UPDATE WEBSERVERS SET WS_MANAGED=1, WS_COREVERSION=4 WHERE WS_NAME='apache'");
    exec("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) SELECT WS_ID, 1 FROM WEBSERVERS WHERE WS_NAME='apache'");
    exec("UPDATE WEBSERVERS SET WS_FOUND=0");
    Server::disconnect(link1.conn);
    EXPECT_NO_THROW(WebServer::parseSysinfo(*web1, *conn, report()));
    EXPECT_EQ(text("SELECT WS_NAME, WS_FOUND FROM WEBSERVERS ORDER BY WS_NAME"), "apache:1;nginx:1");
    EXPECT_EQ(text("SELECT WS_CLIENTVERSION FROM WEBSERVERS WHERE WS_NAME='apache'"), "0");
}

TEST_P(WebDb, WebServerInputIsChecked)
{
    WebServer::parseSysinfo(*web1, *conn, report());
    struct Case {
        const char* what;
        json input;
        json errors;
    } cases[] = {
        {"no address", json{{"ips", {"192.0.2.300"}}}, json{{"ips", "Invalid input (192.0.2.300)"}}},
        {"a directive for a name", json{{"ips", {"192.0.2.10\nListen 8080"}}},
         json{{"ips", "Invalid input (192.0.2.10\nListen 8080)"}}},
        {"not a list", json{{"ips", "192.0.2.10"}}, json{{"ips", "Array expected"}}},
        {"a key of its own", json{{"name", "x"}}, json{{"name", "Unexpected input"}}},
        {"a text for a switch", json{{"reverseProxy", "yes"}}, json{{"reverseProxy", "Invalid input"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebServer apache(*conn, *web1, "apache", "en");
        EXPECT_EQ(refusalOf([&] { apache.edit(c.input); }), c.errors);
    }
    // An address of another server, or of none, is named in the refusal.
    for (const char* other : {"192.0.2.20", "198.51.100.1"}) {
        SCOPED_TRACE(other);
        WebServer apache(*conn, *web1, "apache", "en");
        apache.edit(json{{"ips", {"192.0.2.10", other}}});
        EXPECT_EQ(refusalOf([&] { apache.save(*conn, &admin); }), json(std::string("Unknown IP address '") + other + "'"));
        EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERIPS"), "0");
    }
    // A server whose agent is away is not changed.
    Server::disconnect(link1.conn);
    WebServer apache(*conn, *web1, "apache", "en");
    apache.edit(json{{"managed", true}, {"ips", {"192.0.2.10"}}});
    EXPECT_THROW(apache.save(*conn, &admin), basic_Object::NotAvailableException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERIPS"), "0");
}

TEST_P(WebDb, RuntimesFollowTheReportAndKeepTheAdministratorsNotes)
{
    json runtimes = json::array({
        {{"lang", 1}, {"api", 3}, {"code", "php82"}, {"version", "8.2.26"}, {"prio", 0}, {"eol-date", "2026-12-31"}},
        {{"lang", 1}, {"api", 2}, {"code", "php83"}, {"version", "8.3.14"}, {"prio", 1}},
        {{"lang", 1}, {"code", "noapi"}},
        {{"lang", 2}, {"api", 0}, {"code", "other"}, {"version", "1"}, {"prio", 2}},
    });
    WebRuntime::parseSysinfo(*web1, *conn, runtimes);
    EXPECT_EQ(text("SELECT WR_CODE FROM WEBRUNTIMES ORDER BY WR_CODE"), "other;php82;php83");

    WebRuntime byDefault(*web1, *conn, admin, "");
    EXPECT_EQ(byDefault.getCode(), "php82");
    json full = byDefault;
    EXPECT_EQ(full["api"], json({"FastCGI", "FPM"}));
    EXPECT_EQ(full["lang"], "PHP");
    EXPECT_EQ(full["eolDate"], "2026-12-31");
    EXPECT_EQ(full["usage"], 0);
    EXPECT_EQ(static_cast<json>(WebRuntime(*web1, *conn, admin, "other"))["lang"], "unknown");
    EXPECT_THROW(WebRuntime(*web2, *conn, admin, "php82"), basic_Object::NotFoundException);

    // The administrator's notes: a plain date is midnight UTC; a comment
    // of 31 characters or with a line break is refused.
    WebRuntime php83(*web1, *conn, admin, "php83");
    php83.edit(json{{"eolDate", "2031-12-31"}, {"comment", "kept for the shop"}, {"restricted", true}});
    php83.save(*conn, admin);
    for (json bad : {json{{"comment", std::string(31, 'x')}}, json{{"comment", "two\nlines"}},
             json{{"eolDate", "31.12.2031"}}, json{{"comment", nullptr}}}) {
        SCOPED_TRACE(bad.dump());
        WebRuntime r(*web1, *conn, admin, "php83");
        EXPECT_NE(refusalOf([&] { r.edit(bad); }), json("<accepted>"));
    }
    EXPECT_THROW(WebRuntime(*web1, *conn, admin, "php83").edit(json{{"eolDate", 5}}), json::type_error);

    // The next report keeps the stored date and the notes; a code no
    // longer reported is not found.
    runtimes[1]["eol-date"] = "2027-01-01";
    runtimes.erase(3);
    WebRuntime::parseSysinfo(*web1, *conn, runtimes);
    json notes = WebRuntime(*web1, *conn, admin, "php83");
    EXPECT_EQ(notes["eolDate"], "2031-12-31");
    EXPECT_EQ(notes["comment"], "kept for the shop");
    EXPECT_EQ(notes["restricted"], true);
    EXPECT_THROW(WebRuntime(*web1, *conn, admin, "other"), basic_Object::NotFoundException);
    std::list<WebRuntime> list = WebRuntime::byServerId(*conn, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().getCode(), "php82");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Webruntime edited'"), "1");

    EXPECT_THROW(WebRuntime::parseSysinfo(*web1, *conn, json::object()), std::runtime_error);
    WebRuntime::parseSysinfo(*web1, *conn, nullptr);
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBRUNTIMES WHERE WR_FOUND=1"), "0");
}

TEST_P(WebDb, StatisticsSettingsAreOneRowPerServer)
{
    auto settings = [&] { return WsStatsSettings(*conn, *web1, "en"); };
    EXPECT_EQ(static_cast<json>(settings()), json({{"availableSoftware", {"Webalizer", "AWStats"}}}));

    // A default that is not enabled writes nothing.
    {
        WsStatsSettings s = settings();
        s.edit(json{{"enabledSoftware", {"Webalizer"}}, {"defaultSoftware", "AWStats"}});
        EXPECT_EQ(refusalOf([&] { s.save(*conn); }), json({{"defaultSoftware", "Selected software not enabled"}}));
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBANALYTICS"), "0");
    {
        WsStatsSettings s = settings();
        s.edit(json{{"enabledSoftware", {"AWStats", "Webalizer"}}, {"defaultSoftware", "AWStats"}, {"path", "web-stats_1.0"}});
        s.save(*conn);
    }
    EXPECT_EQ(text("SELECT WA_SERVERID, WA_SOFTWARE, WA_DEFAULT, WA_PATH FROM WEBANALYTICS"),
        "2:3:2:web-stats_1.0");
    EXPECT_EQ(static_cast<json>(settings()),
        json({{"availableSoftware", {"Webalizer", "AWStats"}}, {"defaultSoftware", "AWStats"},
            {"enabledSoftware", {"Webalizer", "AWStats"}}, {"path", "web-stats_1.0"}}));

    for (json bad : {json{{"path", "Stats"}}, json{{"path", std::string(65, 'a')}}, json{{"path", "a/b"}},
             json{{"path", nullptr}}, json{{"enabledSoftware", {"awstats"}}}, json{{"unknown", 1}}}) {
        SCOPED_TRACE(bad.dump());
        WsStatsSettings s = settings();
        EXPECT_NE(refusalOf([&] { s.edit(bad); }), json("<accepted>"));
    }
    {
        WsStatsSettings s = settings();
        s.edit(json{{"defaultSoftware", nullptr}});
        s.save(*conn);
    }
    EXPECT_EQ(text("SELECT WA_DEFAULT FROM WEBANALYTICS"), "0");
    // An empty list removes the row with its path.
    {
        WsStatsSettings s = settings();
        s.edit(json{{"enabledSoftware", nullptr}});
        s.save(*conn);
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBANALYTICS"), "0");
    // Another server's settings are its own.
    EXPECT_EQ(WsStatsSettings(*conn, *web2, "en").getId(), 0u);
}

} // namespace

QV_ON_BOTH_BACKENDS(WebDb);

} // namespace webserverobjects_test
