// The running program as mail clients, mailbox owners and a scraper reach
// it: the real service as root with its SQLite database, Python's requests
// on loopback, and promtool reading the real scrape.

#include "ServiceApiKey.h"
#include "ServiceFixture.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using namespace servicetest;
using nlohmann::json;

const std::string kKey = "scraperscraperscraperscraper0001";

class MailService : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        conf = writeConfig();
        auto start = qv({"-c", conf});
        ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
        ASSERT_TRUE(waitFor([this] { return httpsGet("/quintovale/metrics") == "401"; }))
            << readFile(tmp / "quintovale.log");
        addAdminApiKey(tmp / "db/panel.db", kKey, "scraper", 2);
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        auto bound = [&](const std::string& sql, const std::string& value) {
            auto s = c->prepare(sql.c_str());
            s->bindString(value.c_str());
            s->execute();
        };
        // The local agent reports the host's real name and its mail
        // services once, as it logs in; the rows below are the test's only
        // once that report is taken (a report half-way through would make
        // a row of its own beside them, or name the host again). The suite's
        // host runs Postfix and Dovecot, so the report ends with both found.
        auto count = [&](const char* sql) {
            auto s = c->prepare(sql);
            s->execute();
            DB::Row* row = s->fetchRow();
            return row ? row->int64("N") : 0;
        };
        ASSERT_TRUE(waitFor([&] {
            return count("SELECT COUNT(*) AS N FROM POP3IMAPSERVERS WHERE PI_SERVERID=1 AND PI_FOUND=1") == 1 &&
                   count("SELECT COUNT(*) AS N FROM MAILSERVERS WHERE MS_SERVERID=1 AND MS_FOUND=1") == 1;
        })) << readFile(tmp / "quintovale.log");
        for (const char* sql : {
                 "UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS) VALUES (9, 2)",
                 "DELETE FROM MAILSERVERS WHERE MS_SERVERID=1",
                 "DELETE FROM POP3IMAPSERVERS WHERE PI_SERVERID=1",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_TYPE, MS_VERSION, MS_MANAGED, MS_CFG_DISCOVERY, "
                 "MS_SSLCERT, MS_SSLMODE, MS_HOSTNAME) VALUES (1, 1, 0, '999', 1, 1, 9, 2, 'mx.example.net')",
                 "INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_TYPE, PI_VERSION, PI_MANAGED, PI_HOSTNAME) "
                 "VALUES (1, 1, 0, '999', 1, 'imap.example.net')",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES "
                 "(100, 'web100', 1, 1, 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', 100)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_AUTOCONFIG) VALUES (70, 7, 1)"})
            c->exec(sql);
        bound("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, "
              "MB_PASSWORD, MB_AUTOCONFIG) VALUES (1, 1, 100, 'info', 'example.org', 70, :1, 1)",
              Crypt::encrypt("ct:mailpass1"));
    }

    json request(const json& req)
    {
        json r = req;
        r["url"] = "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + req["url"].get<std::string>();
        auto out = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, r.dump());
        json answer = json::parse(out.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << out.out;
        return answer.is_object() ? answer : json::object();
    }

    std::string conf;
};

TEST_F(MailService, ScrapeClientsAndPasswordForm)
{
    json scrape = request({{"method", "GET"}, {"url", "/metrics"}, {"headers", {{"Authorization", "Bearer " + kKey}}}});
    ASSERT_EQ(scrape["status"], 200) << scrape.dump();
    const std::string text = scrape["body"].is_string() ? scrape["body"].get<std::string>() : scrape["body"].dump();
    EXPECT_NE(text.find("quintovale_version_info{version=\"3.3.0\",build=\"17991\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("server_up{id=\"localhost\""), std::string::npos) << text;
    auto promtool = run({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(promtool.status, 0) << promtool.out << text;

    json get = request({{"method", "GET"}, {"url", "/app/autodiscover"}, {"params", {{"emailaddress", "info@example.org"}}}});
    ASSERT_EQ(get["status"], 200) << get.dump();
    EXPECT_EQ(get["contentType"].get<std::string>().substr(0, 8), "text/xml");
    EXPECT_NE(get["body"].get<std::string>().find("<incomingServer type=\"imap\"><hostname>imap.example.net</hostname>"
                                                  "<port>143</port><socketType>plain</socketType>"),
              std::string::npos)
        << get.dump();
    json post = request({{"method", "POST"}, {"url", "/app/autodiscover"}, {"headers", {{"Content-Type", "text/xml"}}},
                         {"data", "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/"
                                  "requestschema/2006\"><Request><EMailAddress>info@example.org</EMailAddress>"
                                  "</Request></Autodiscover>"}});
    ASSERT_EQ(post["status"], 200) << post.dump();
    EXPECT_NE(post["body"].get<std::string>().find("<Type>SMTP</Type><Server>mx.example.net</Server><Port>587</Port>"),
              std::string::npos)
        << post.dump();
    json hostile = request({{"method", "POST"}, {"url", "/app/autodiscover"},
                            {"data", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/shadow\">]>"
                                     "<Autodiscover><Request><EMailAddress>&x;</EMailAddress></Request></Autodiscover>"}});
    EXPECT_EQ(hostile["status"], 400) << hostile.dump();
    EXPECT_EQ(hostile.dump().find("root:"), std::string::npos);

    json wrong = request({{"method", "POST"}, {"url", "/hosting/mailpwd"},
                          {"data", {{"old", "nope-nope"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}}}});
    EXPECT_EQ(wrong["status"], 404);
    EXPECT_EQ(wrong["body"], json({{"status", false}, {"error", "Invalid e-mail address and/or password"}}));
    json ok = request({{"method", "POST"}, {"url", "/hosting/mailpwd"},
                       {"data", {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}}}});
    EXPECT_EQ(ok["status"], 200) << ok.dump() << readFile(tmp / "quintovale.log");
    EXPECT_EQ(ok["body"], json({{"status", true}}));
    // The service keeps answering.
    EXPECT_EQ(httpsGet("/quintovale/metrics"), "401");
}

} // namespace
