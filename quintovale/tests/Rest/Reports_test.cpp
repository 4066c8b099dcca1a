// The report routes over real HTTP with API keys on SQLite and MariaDB: the
// top accounts of the last day and the overview, each within the caller's
// part of the customer tree, from back-dated archive slots.
//
// The tree of the fixture: the provider (1) above the reseller R100 (2) with
// its customers C200 (3) and C300 (4), and the provider's customer C400 (5).

#include "RestFixture.h"

#include "libtessel/Util/Date.h"

using namespace resttest;

namespace reports_test {

class RestReports : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        for (int customer : {2, 3, 5})
            grant(customer, Rights::PANEL_REPORTS);
        for (int customer : {1, 2, 3, 5})
            grant(customer, Rights::HOSTING_CONTRACT);
        now = Date().toEpoch();
        dayB = now - now % 86400;
        hourB = now - now % 3600;
        // The reseller's contract holds those it sold on to C200 and C300.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, "
             "HC_RCIDRIGHT, HC_MAXCUSTOMERS) VALUES (80, 2, 1, 'r100web', 80, 1, 6, 10)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, "
             "HC_RCIDRIGHT) VALUES (81, 3, 2, 'c200web', 80, 2, 3), (82, 4, 2, 'c300web', 80, 4, 5)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_OWNERID, HC_NAME) VALUES (83, 5, 1, 'c400web')");
        // C200's contact.
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=(SELECT MIN(CON_ID) FROM CONTACTS) WHERE CUST_ID=3");
        exec("UPDATE CONTACTS SET CON_FIRSTNAME='Anna', CON_LASTNAME='Smith', CON_COMPANY='Smith Ltd' WHERE "
             "CON_ID=(SELECT CUST_OWNER_C FROM CUSTOMERS WHERE CUST_ID=3)");
        // Every contract's traffic archives: five minutes, hours, days.
        for (int c : {81, 82, 83})
            exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES "
                 "(" + std::to_string(c * 10) + ", " + std::to_string(c) + ", 300, 96, 0, 0), (" +
                 std::to_string(c * 10 + 1) + ", " + std::to_string(c) + ", 3600, 168, 1, 0), (" +
                 std::to_string(c * 10 + 2) + ", " + std::to_string(c) + ", 86400, -1, 2, 0)");
        // C400: today's daily slot. C300: yesterday's daily slot (before the
        // last day) and an hour since; its five-minute slot before that hour
        // is in the hour already. C200: five minutes after its last hour.
        lastTs(832, dayB);
        slot(832, 0, dayB, 7000, 0, 70);
        lastTs(822, dayB - 86400);
        slot(822, 0, dayB - 86400, 88800, 0, 888);
        lastTs(821, hourB);
        slot(821, 0, hourB, 5000, 0, 50);
        slot(820, 0, hourB - 300, 99900, 0, 999);
        lastTs(812, dayB - 86400);
        lastTs(811, hourB - 3600);
        slot(810, 0, now - now % 300, 3000, 100, 30);
        // C200's mailbox: five mails in the last day, fifty before.
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (30, 1)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN) VALUES (31, 30, 81, "
             "'info', 'c200.test')");
        exec("INSERT INTO RRA_MAIL (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (32, 31, 900, "
             "96, 0, 0)");
        exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, "
             "RRD_VALUE4) VALUES (32, 0, " + std::to_string(now - 1800) + ", 3, 300, 2, 200), (32, 1, " +
             std::to_string(now - 90000) + ", 50, 1, 50, 1)");
    }

    void lastTs(int archive, int64_t ts)
    {
        exec("UPDATE RRA_TRAFFIC SET RRA_LASTTS=" + std::to_string(ts) + " WHERE RRA_ID=" + std::to_string(archive));
    }
    void slot(int archive, int id, int64_t ts, int64_t out, int64_t in, int64_t hits)
    {
        exec("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3) "
             "VALUES (" + std::to_string(archive) + ", " + std::to_string(id) + ", " + std::to_string(ts) + ", " +
             std::to_string(out) + ", " + std::to_string(in) + ", " + std::to_string(hits) + ")");
    }

    // The accounts of a top list with their criterion values.
    static std::vector<std::pair<std::string, int64_t>> ranking(const Reply& r, const std::string& criterion)
    {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& a : r.doc["data"]["accounts"])
            out.emplace_back(a["account"], a[criterion]);
        return out;
    }

    int64_t now = 0, dayB = 0, hourB = 0;
};

// Each caller ranks only the contracts of its own subtree; the last day's
// figure of a contract takes its daily slots, the hours after the last daily
// slot and the five minutes after the last hour, each slot once.
TEST_P(RestReports, TopAccountsRankWithinTheCallersSubtree)
{
    using Ranking = std::vector<std::pair<std::string, int64_t>>;
    Reply admin = get(kAdminKey, "/reports/top-accounts/hits");
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(ranking(admin, "hits"), (Ranking{{"c400web", 70}, {"c300web", 50}, {"c200web", 30}})) << admin.body;
    EXPECT_FALSE(admin.doc["data"].contains("others"));
    const json& first = admin.doc["data"]["accounts"][0];
    EXPECT_DOUBLE_EQ(first["percent"].get<double>(), 70.0 / 150.0 * 100.0);
    // The provider sold C200's contract through the reseller's.
    const json& c200 = admin.doc["data"]["accounts"][2];
    EXPECT_EQ(c200["resellerAccount"], "r100web");
    EXPECT_EQ(c200["contact"], (json{{"name", "Smith, Anna"}, {"company", "Smith Ltd"}}));
    EXPECT_EQ(c200["traffic"], 3100);
    EXPECT_EQ(c200["mails"], 5);
    EXPECT_FALSE(first.contains("resellerAccount"));

    Reply reseller = get(kResellerKey, "/reports/top-accounts/traffic");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    EXPECT_EQ(ranking(reseller, "traffic"), (Ranking{{"c300web", 5000}, {"c200web", 3100}})) << reseller.body;
    // The reseller sold them itself: no reseller account between.
    EXPECT_FALSE(reseller.doc["data"]["accounts"][0].contains("resellerAccount"));

    // A contract without mails stays out of the list; one contract alone
    // has all of it.
    Reply mails = get(kAdminKey, "/reports/top-accounts/mails");
    ASSERT_EQ(mails.status, 200) << mails.body;
    EXPECT_EQ(ranking(mails, "mails"), (Ranking{{"c200web", 5}}));
    EXPECT_DOUBLE_EQ(mails.doc["data"]["accounts"][0]["percent"].get<double>(), 100.0);
    Reply own = get(kC200Key, "/reports/top-accounts/hits");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(ranking(own, "hits"), (Ranking{{"c200web", 30}}));

    // A new contract whose daily and hourly archives took no slot yet: its
    // hours of the last day count all the same.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (84, 5, 'c401web')");
    exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES "
         "(840, 84, 300, 96, 0, 0), (841, 84, 3600, 168, 1, 0), (842, 84, 86400, -1, 2, 0)");
    slot(841, 0, hourB, 700, 0, 7);
    EXPECT_EQ(ranking(get(kAdminKey, "/reports/top-accounts/hits"), "hits"),
        (Ranking{{"c400web", 70}, {"c300web", 50}, {"c200web", 30}, {"c401web", 7}}));

    // Thirteen contracts with hits: ten listed, the rest (C300, C200 and
    // the new one) as "others".
    for (int i = 0; i < 9; ++i) {
        const std::string id = std::to_string(90 + i);
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + id + ", 5, 'extra" + id + "')");
        exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_LASTTS) "
             "VALUES (" + id + "0, " + id + ", 86400, -1, 2, 0, " + std::to_string(dayB) + ")");
        slot(std::stoi(id + "0"), 0, dayB, 0, 0, 100 + i);
    }
    Reply many = get(kAdminKey, "/reports/top-accounts/hits");
    ASSERT_EQ(many.status, 200) << many.body;
    EXPECT_EQ(many.doc["data"]["accounts"].size(), 10u);
    EXPECT_EQ(many.doc["data"]["others"], 50 + 30 + 7) << many.body;
}

TEST_P(RestReports, OverviewCountsTheCallersScope)
{
    exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES ('c200.test', 81), ('c300.test', 82), ('c400.test', 83)");
    exec("INSERT INTO RRA_WEBSPACE (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_VALUE1, RRA_VALUE2) "
         "VALUES (81, 900, 96, 0, 1, 10, 3), (82, 900, 96, 0, 1, 20, 4), (83, 900, 96, 0, 1, 40, 5)");
    Reply reseller = get(kResellerKey, "/reports/overview");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    const json& r = reseller.doc["data"];
    EXPECT_EQ(r["customers"], 2);
    EXPECT_EQ(r["resellers"], 0);
    EXPECT_EQ(r["endCustomers"], 2);
    EXPECT_EQ(r["domains"], 2);
    EXPECT_EQ(r["webspace"], (json{{"bytes", 30 * 1024}, {"files", 7}}));
    EXPECT_EQ(r["databases"], 0);

    // Without the customer right: its own customer alone.
    Reply own = get(kC200Key, "/reports/overview");
    ASSERT_EQ(own.status, 200) << own.body;
    const json& o = own.doc["data"];
    EXPECT_FALSE(o.contains("customers") || o.contains("resellers") || o.contains("endCustomers")) << own.body;
    EXPECT_EQ(o["domains"], 1);
    EXPECT_EQ(o["webspace"], (json{{"bytes", 10 * 1024}, {"files", 3}}));
    // Its five minutes of this month (unless the month began within them).
    Date month(static_cast<time_t>(now));
    month.setDay(1);
    month.setHour(0);
    month.setMinute(0);
    month.setSecond(0);
    if (now - now % 300 >= static_cast<int64_t>(month.toEpoch())) {
        EXPECT_EQ(o["traffic"], (json{{"bytes", 3100}, {"hits", 30}})) << own.body;
    }

    // The provider counts the whole tree, the reseller among the resellers.
    Reply admin = get(kAdminKey, "/reports/overview");
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(admin.doc["data"]["customers"], 4);
    EXPECT_EQ(admin.doc["data"]["resellers"], 1);
    EXPECT_EQ(admin.doc["data"]["endCustomers"], 1);
    EXPECT_EQ(admin.doc["data"]["domains"], 3);
}

TEST_P(RestReports, RightsOfTheReportRoutes)
{
    struct Case {
        std::string key, path;
        int status;
    } cases[] = {
        // C400 holds the report right, C200's staff user does not.
        {kStaffKey, "/reports/overview", 401},
        {kStaffKey, "/reports/top-accounts/hits", 401},
        {kC400Key, "/reports/overview", 200},
        {kAdminKey, "/reports/top-accounts/disk", 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.key, c.path).status, c.status) << c.key << " " << c.path;
    // Without the contract right the top list is refused, the overview not.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=5 AND CP_MODULEID=2 AND CP_PERMISSIONID=0");
    exec("DELETE FROM GROUPCUSTOMERS WHERE GC_CUSTOMERID=5");
    EXPECT_EQ(get(kC400Key, "/reports/top-accounts/hits").status, 401);
    EXPECT_EQ(get(kC400Key, "/reports/overview").status, 200);
}

QV_SESSION_BACKENDS(RestReports);

} // namespace reports_test
