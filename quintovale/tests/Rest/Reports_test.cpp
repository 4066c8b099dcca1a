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

// The list reports: the reseller's direct sub-customers with their domains
// and locked contracts, and C200's own contracts as its object rights give
// them.
TEST_P(RestReports, ListReportsOfSubCustomersAndOwnContracts)
{
    exec("UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=3");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_LOCKED_V3) VALUES (85, 3, 'c200two', 4)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_DELETED) VALUES (86, 3, 'c200gone', 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=3 + 16 WHERE HC_ID=81");
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=4 WHERE HC_ID=82");
    exec("INSERT INTO DOMAINS (D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES ('xn--bcher-kva.test', 'bücher.test', "
         "81), ('c300.test', 'c300.test', 82), ('gone.test', 'gone.test', 86), ('c400.test', 'c400.test', 83)");
    for (int c : {81, 85, 86})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (3, 2, 3, 1, " + std::to_string(c) + ", 0)");

    // C300 has no owner contact: only C200 is listed, disabled, with its
    // one contract that is not deleted (of two not deleted, one deleted).
    Reply all = get(kResellerKey, "/reports/all-customers");
    ASSERT_EQ(all.status, 200) << all.body;
    ASSERT_EQ(all.doc["data"].size(), 1u) << all.body;
    EXPECT_EQ(all.doc["data"][0]["id"], "C200");
    EXPECT_EQ(all.doc["data"][0]["status"], "disabled");
    EXPECT_EQ(all.doc["data"][0]["accounts"], 2);
    EXPECT_EQ(all.doc["data"][0]["contact"]["name"], "Smith, Anna");

    // Domains of the sub-customers' contracts, the deleted one's too, in
    // the order of their ASCII names; C400's is the provider's customer's.
    Reply domains = get(kResellerKey, "/reports/customer-domains");
    ASSERT_EQ(domains.status, 200) << domains.body;
    std::vector<std::string> names;
    for (const auto& d : domains.doc["data"])
        names.push_back(d["domain"]);
    EXPECT_EQ(names, (std::vector<std::string>{"c300.test", "gone.test", "bücher.test"})) << domains.body;
    EXPECT_EQ(domains.doc["data"][2]["account"], "c200web");
    EXPECT_EQ(domains.doc["data"][2]["contact"], (json{{"name", "Smith, Anna"}, {"company", "Smith Ltd"}}));

    // A contract whose only bits are pending ones is no locked contract of
    // a customer; the locked bit wins over the suspended one.
    Reply locked = get(kResellerKey, "/reports/locked-customer-accounts");
    ASSERT_EQ(locked.status, 200) << locked.body;
    ASSERT_EQ(locked.doc["data"].size(), 1u) << locked.body;
    const json& l = locked.doc["data"][0];
    EXPECT_EQ(l["account"], "c200web");
    EXPECT_EQ(l["webspace"], (json{{"status", "locked"}, {"pending", false}}));
    EXPECT_EQ(l["mail"], (json{{"status", "suspended"}, {"pending", false}}));
    EXPECT_EQ(l["ftp"], (json{{"status", "active"}, {"pending", false}}));

    // C200's own contracts: the pending one is listed among its own.
    Reply own = get(kC200Key, "/reports/locked-own-accounts");
    ASSERT_EQ(own.status, 200) << own.body;
    ASSERT_EQ(own.doc["data"].size(), 2u) << own.body;
    EXPECT_EQ(own.doc["data"][1]["account"], "c200web");
    EXPECT_EQ(own.doc["data"][0]["account"], "c200two");
    EXPECT_EQ(own.doc["data"][0]["webspace"], (json{{"status", "active"}, {"pending", true}}));
    Reply ownDomains = get(kC200Key, "/reports/own-domains");
    ASSERT_EQ(ownDomains.status, 200) << ownDomains.body;
    EXPECT_EQ(ownDomains.doc["data"], (json{{{"account", "c200web"}, {"domain", "bücher.test"}}}));
    // The reseller holds no object right on C200's contracts; C200 has no
    // sub-customers, and without the customer right no such report.
    EXPECT_EQ(get(kResellerKey, "/reports/own-domains").doc["data"], json::array());
    EXPECT_EQ(get(kC200Key, "/reports/all-customers").status, 401);
    grant(3, Rights::PANEL_CUSTOMERS);
    EXPECT_EQ(get(kC200Key, "/reports/customer-domains").doc["data"], json::array());
}

// The servers report lists the servers the caller may use, with their
// systems, panel versions, disks and the customers that use them.
TEST_P(RestReports, ServersReportWithinTheCallersServerRights)
{
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_OSNAME, SRV_QVVERSION, SRV_QVREVISION, "
         "SRV_QVVERSION_EXTRA) VALUES (20, 'web1', 'web1.example', 'Linux', '5.1.0', '7', 'beta')");
    exec("UPDATE SERVERS SET SRV_QVVERSION='5.1.0', SRV_QVVERSION_EXTRA='beta' WHERE SRV_ID=1");
    exec("INSERT INTO RRA_DISK (RRA_SERVERID, RRA_MOUNT, RRA_LEVEL, RRA_VALUE1, RRA_VALUE2) VALUES (1, '/var', 0, "
         "500, 100), (1, '/', 0, 900, 300)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=20 WHERE HC_ID IN (81, 82)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=20 WHERE HC_ID IN (81, 83)");
    for (int customer : {1, 2})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 3, 3, 2, 20, 0)");
    grant(2, Rights::SERVER_SERVERS);

    Reply admin = get(kAdminKey, "/reports/servers");
    ASSERT_EQ(admin.status, 200) << admin.body;
    ASSERT_EQ(admin.doc["data"].size(), 2u) << admin.body;
    const json& local = admin.doc["data"][0];
    EXPECT_EQ(local["id"], "localhost");
    EXPECT_EQ(local["qv"], (json{{"version", "5.1.0-beta"}}));
    EXPECT_EQ(local["mounts"], (json{{{"mountpoint", "/"}, {"total", 900}, {"free", 300}},
                                   {{"mountpoint", "/var"}, {"total", 500}, {"free", 100}}}));
    EXPECT_EQ(local["customers"], 0);
    const json& web1 = admin.doc["data"][1];
    EXPECT_EQ(web1["qv"], (json{{"version", "5.1.0-7"}}));
    EXPECT_EQ(web1["os"], (json{{"name", "Linux"}}));
    EXPECT_EQ(web1["hostname"], "web1.example");
    EXPECT_FALSE(web1.contains("mounts"));
    EXPECT_EQ(web1["customers"], 3);

    Reply reseller = get(kResellerKey, "/reports/servers");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    ASSERT_EQ(reseller.doc["data"].size(), 1u) << reseller.body;
    EXPECT_EQ(reseller.doc["data"][0]["id"], "web1");
    // Without the servers right: refused.
    EXPECT_EQ(get(kC200Key, "/reports/servers").status, 401);
}

// The usage totals: one's own contracts by the object right, and with the
// customer right those of the direct sub-customers and of the customers
// further down.
TEST_P(RestReports, UsageTotalsOfOwnAndCustomersContracts)
{
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (2, 2, 3, 1, 80, 0)");
    exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES ('a.test', 81), ('b.test', 81), ('c.test', 82), "
         "('r.test', 80)");
    exec("INSERT INTO RRA_WEBSPACE (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_VALUE1, RRA_VALUE2) "
         "VALUES (81, 900, 96, 0, 1, 2048, 3), (82, 900, 96, 0, 1, 1024, 4), (81, 14400, 42, 1, 1, 999, 999)");
    exec("UPDATE MAILBOXES SET MB_TYPE=1, MB_STATCOUNT=12, MB_STATSIZE=2097152 WHERE MB_ID=31");
    Reply r = get(kResellerKey, "/stats");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc["accounts"]["accounts"], 1) << r.body;
    EXPECT_EQ(r.doc["accounts"]["domains"], 1);
    const json& c = r.doc["customers"];
    EXPECT_EQ(c["customers"], 2) << r.body;
    EXPECT_EQ(c["accounts"], 2);
    EXPECT_EQ(c["domains"], 3);
    EXPECT_EQ(c["files"], 7);
    EXPECT_DOUBLE_EQ(c["webspace"].get<double>(), 3.0);
    EXPECT_EQ(c["mailboxes"], 1);
    EXPECT_EQ(c["emails"], 12);
    EXPECT_DOUBLE_EQ(c["emailStorage"].get<double>(), 2.0);
    EXPECT_FALSE(r.doc.contains("resellers")) << r.body;
    EXPECT_FALSE(r.doc.contains("success"));

    Reply admin = get(kAdminKey, "/stats");
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(admin.doc["customers"]["customers"], 2) << admin.body;
    EXPECT_EQ(admin.doc["customers"]["accounts"], 2);
    EXPECT_EQ(admin.doc["resellers"]["customers"], 2);
    EXPECT_EQ(admin.doc["resellers"]["domains"], 3);
    // Without the customer right: one's own alone.
    Reply own = get(kC200Key, "/stats");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.doc.size(), 1u) << own.body;
}

// The contracts of the direct sub-customers with quotas, usage and
// traffic; a reseller's contract adds the figures of the contracts it holds.
TEST_P(RestReports, CustomerAccountsWithTheirSubContractsFigures)
{
    // The traffic limit is the contract's own, else its plan's.
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_WEBSPACE, HP_TRAFFIC) VALUES (40, 'basic', 500, 4096)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=40, HC_TRAFFIC=100 WHERE HC_ID=81");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=40, HC_WEBSPACE=-1 WHERE HC_ID=82");
    exec("INSERT INTO RRA_WEBSPACE (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_VALUE1, RRA_VALUE2) "
         "VALUES (81, 900, 96, 0, 1, 10, 3)");
    exec("UPDATE MAILBOXES SET MB_STATCOUNT=12, MB_STATSIZE=3400 WHERE MB_ID=31");
    exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES ('a.test', 81), ('b.test', 82), ('r.test', 80)");
    // Last month's days: the slot of its last day but one and one of the
    // month before, which does not count. On a month's first day the
    // fixture's slot of yesterday is last month's last day, and counts.
    Date month(static_cast<time_t>(now));
    month.setDay(1);
    month.setHour(0);
    month.setMinute(0);
    month.setSecond(0);
    const int64_t t0 = static_cast<int64_t>(month.toEpoch());
    slot(822, 5, t0 - 86400 * 2, 600, 66, 1);
    slot(822, 6, t0 - 86400 * 45, 100000, 0, 1);
    const int64_t lastMonth = 666 + (dayB - 86400 < t0 ? 88800 : 0);

    Reply reseller = get(kResellerKey, "/reports/customer-accounts");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    ASSERT_EQ(reseller.doc["data"].size(), 2u) << reseller.body;
    const json& c200 = reseller.doc["data"][0];
    EXPECT_EQ(c200["account"], "c200web");
    EXPECT_EQ(c200["template"], "basic");
    EXPECT_EQ(c200["webspace"], (json{{"quota", 500 * 1048576LL}, {"used", 10240}}));
    EXPECT_EQ(c200["mails"], (json{{"count", 12}, {"size", 3400}}));
    EXPECT_EQ(c200["domains"], 1);
    EXPECT_EQ(c200["traffic"]["limit"], 100);
    const json& c300 = reseller.doc["data"][1];
    EXPECT_EQ(c300["webspace"], (json{{"quota", -1}}));
    EXPECT_EQ(c300["traffic"]["lastMonth"], lastMonth);
    EXPECT_FALSE(c300.contains("mails"));
    EXPECT_EQ(c300["traffic"]["limit"], 4096) << c300.dump();

    // The provider's view: the reseller's contract holds both.
    Reply admin = get(kAdminKey, "/reports/customer-accounts");
    ASSERT_EQ(admin.status, 200) << admin.body;
    json r100;
    for (const auto& e : admin.doc["data"])
        if (e["account"] == "r100web")
            r100 = e;
    ASSERT_TRUE(r100.is_object()) << admin.body;
    EXPECT_EQ(r100["mails"]["count"], 12);
    EXPECT_EQ(r100["domains"], 3);
    EXPECT_EQ(r100["traffic"]["lastMonth"], lastMonth);
    EXPECT_EQ(r100["traffic"]["currentMonth"].get<int64_t>(),
        c200["traffic"]["currentMonth"].get<int64_t>() + c300["traffic"]["currentMonth"].get<int64_t>());
    // C200's five minutes are this month's unless the month began within
    // them.
    if (now - now % 300 >= t0) {
        EXPECT_EQ(c200["traffic"]["currentMonth"], 3100);
    }
    EXPECT_EQ(get(kC200Key, "/reports/customer-accounts").status, 401);
}

QV_SESSION_BACKENDS(RestReports);

} // namespace reports_test
