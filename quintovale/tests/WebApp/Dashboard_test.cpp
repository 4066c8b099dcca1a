// The dashboard of the logged-in administrator over the installed web app
// routes: the getting-started checklist counts every kind of managed
// service and the customer's certificate-provider accounts, and the event
// log's page never wraps round to rows the client did not ask for.

#include "AppFixture.h"

#include "server/Objects/Servers/Server.h"

#include <gtest/gtest.h>

namespace dashboard_test {

namespace {

using namespace apptest;

class Dashboard : public AppRoutes {
protected:
    void SetUp() override
    {
        AppRoutes::SetUp();
        // No managed service at all to begin with.
        exec("UPDATE MAILSERVERS SET MS_MANAGED=0");
        exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=0");
        id = appLogin("admin", "secret", browser);
        ASSERT_FALSE(id.empty());
    }

    Reply dashboard(const std::string& query = "")
    {
        return call("GET", "/app/dashboard?id=" + id + query, "", browser.headers());
    }

    json checklist()
    {
        Reply r = dashboard();
        EXPECT_EQ(r.status, 200) << r.body;
        return r.doc["data"].value("getStarted", json::object());
    }

    websessiontest::Browser browser;
    std::string id;
};

TEST_P(Dashboard, TheChecklistCountsPop3ImapServicesAndCertificateProviderAccounts)
{
    json before = checklist();
    EXPECT_EQ(before["services"], false) << before.dump();
    EXPECT_EQ(before["tlsProvider"], false) << before.dump();

    // A managed POP3/IMAP service alone is a managed service.
    exec("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1");
    EXPECT_EQ(checklist()["services"], true);

    // An account of another customer is not the administrator's.
    exec("INSERT INTO SSLACCOUNTS (SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (3, 1, 1)");
    EXPECT_EQ(checklist()["tlsProvider"], false);
    exec("INSERT INTO SSLACCOUNTS (SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (1, 1, 1)");
    EXPECT_EQ(checklist()["tlsProvider"], true);
}

// The one server's facts count what it holds at each read, not what it
// held when the panel first read it.
TEST_P(Dashboard, TheServerCountsContractsAndAddressesMadeAfterTheFirstRead)
{
    Objects::Server::clearRegistry();
    Reply first = dashboard();
    ASSERT_EQ(first.status, 200) << first.body;
    if (!first.doc["data"].contains("server"))
        GTEST_SKIP() << "the administrator sees more than one server here: " << first.body;
    const json was = first.doc["data"]["server"];
    const uint64_t accounts = was.value("accounts", 0u), ipv4 = was.value("ipv4", 0u);
    const uint64_t stats = was.contains("stats") ? was["stats"].value("accounts", 0u) : 0u;
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) SELECT 1, 'site1', SRV_ID FROM SERVERS "
         "WHERE SRV_HOSTID='localhost'");
    exec("INSERT INTO IPS (IP_SERVERID, IP_ADDRESS, IP_VERSION, IP_FOUND) SELECT SRV_ID, '192.0.2.7', 4, 1 FROM SERVERS "
         "WHERE SRV_HOSTID='localhost'");
    Reply after = dashboard();
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.doc["data"]["server"]["accounts"], accounts + 1) << after.body;
    EXPECT_EQ(after.doc["data"]["server"]["ipv4"], ipv4 + 1) << after.body;
    EXPECT_EQ(after.doc["data"]["server"]["stats"]["accounts"], stats + 1) << after.body;
    Objects::Server::clearRegistry();
}

TEST_P(Dashboard, TheEventLogPageNeverWrapsRound)
{
    for (int i = 0; i < 12; i++)
        exec("INSERT INTO LOG (LOG_LEVEL, LOG_TIMESTAMP, LOG_CUSTOMERID, LOG_USERID, LOG_MODULEID, LOG_EVENTID, LOG_MESSAGE) "
             "VALUES (6, '2026-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
             "', 1, 1, 1, 1, 'entry " + std::to_string(i) + "')");
    Reply first = dashboard();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(first.doc["data"]["log"].size(), 5u) << first.body;
    Reply second = dashboard("&page=2&count=50");
    ASSERT_EQ(second.status, 200) << second.body;
    ASSERT_EQ(second.doc["data"]["log"].size(), 5u) << second.body;
    EXPECT_NE(second.doc["data"]["log"][0], first.doc["data"]["log"][0]);

    // (858993461 - 1) * 5 is 2^32 + 4: cut to 32 bits it would be offset 4
    // and show the entries of the first pages.
    for (const char* page : {"858993461", "4294967295"}) {
        Reply far = dashboard(std::string("&page=") + page);
        EXPECT_EQ(far.status, 400) << page << " " << far.body;
        EXPECT_EQ(detail(far), "Invalid value for 'page'") << page;
    }
    // The last page that still fits is answered, and is empty.
    Reply last = dashboard("&page=858993460");
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_TRUE(last.doc["data"]["log"].empty()) << last.body;
}

QV_SESSION_BACKENDS(Dashboard);

} // namespace

} // namespace dashboard_test
