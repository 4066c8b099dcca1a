// What a caller may put into a hosting plan, on SQLite and MariaDB: the
// managed servers it may use, the provider's own grants and its reseller
// contracts with their plans.

#include "CustomerFixture.h"

#include "server/Objects/Plans/Template.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

class PlanFeatures : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=10 WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES (2, "
             "'R1', 1, 2, 3, 2)");
        exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN) VALUES (2, 2, 'reseller')");
        exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN) VALUES (3, 2, 'staff')");
        exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, 0, 0)");
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_MAXCUSTOMERS, HP_PHP, HP_MAILLIMIT_HOUR) "
             "VALUES (7, 'Resell', 1, 5, 1, 100)");
    }
    // A contract of the reseller's customer in its scope; columns are the
    // contract's own values ("" for none).
    void contract(int id, const std::string& columns = "", const std::string& values = "", bool inScope = true)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_PLANID" + columns + ") VALUES (" +
             std::to_string(id) + ", 2, 'c" + std::to_string(id) + "', 7" + values + ")");
        if (inScope)
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (2, 2, 0, 1, " + std::to_string(id) + ", 0)");
    }
    json features(const UserInfo& user)
    {
        return static_cast<json>(Objects::TemplateFeatures(*conn, user));
    }
    TestCaller reseller{2, 2, "en"};
};

} // namespace

TEST_P(PlanFeatures, ACallerWithNothingGetsNothing)
{
    // Not the provider, no server right, no reseller contract: the staff
    // user of the reseller does not even see its contracts.
    contract(1);
    const Objects::TemplateFeatures none(*conn, TestCaller{2, 3, "en"});
    EXPECT_EQ(static_cast<json>(none), json::object());
    EXPECT_FALSE(none.hasPhp());
    EXPECT_FALSE(none.hasTlsManagement());
    EXPECT_EQ(none.maxShell(), "no");
}

TEST_P(PlanFeatures, ResellerContractsGrantTheirEffectiveValues)
{
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> contracts; // (columns, values) per contract
        json expected;
    } cases[] = {
        // The plan's PHP and mail limit, unless the contract sets its own.
        {"the plan's values", {{"", ""}}, json{{"php", true}, {"mailLimit", 100}}},
        {"PHP switched off by the contract", {{", HC_PHP", ", 0"}}, json{{"mailLimit", 100}}},
        {"the largest mail limit", {{", HC_MAILLIMIT_HOUR", ", 500"}, {"", ""}}, json{{"php", true}, {"mailLimit", 500}}},
        {"an unlimited one wins", {{", HC_MAILLIMIT_HOUR", ", -1"}, {"", ""}}, json{{"php", true}, {"mailLimit", -1}}},
        {"unlimited alone offers no limit", {{", HC_MAILLIMIT_HOUR", ", -1"}}, json{{"php", true}}},
        {"TLS without its management", {{", HC_SSL, HC_MAILLIMIT_HOUR", ", 1, -1"}}, json{{"php", true}, {"tls", true}}},
        {"TLS with its management", {{", HC_SSL, HC_MAILLIMIT_HOUR", ", 2, -1"}},
         json{{"php", true}, {"tls", true}, {"tlsManagement", true}}},
        {"the highest shell", {{", HC_SHELLACCESS, HC_MAILLIMIT_HOUR", ", 1, -1"}, {", HC_SHELLACCESS", ", 2"}},
         json{{"php", true}, {"maxShell", "shell"}, {"mailLimit", -1}}},
        {"unlimited counts are granted", {{", HC_DATABASES, HC_CRONJOBS, HC_MAILLIMIT_HOUR", ", -1, 3, -1"}},
         json{{"php", true}, {"databases", true}, {"cron", true}}},
        {"resale only at exactly 1", {{", HC_RESALEABLE, HC_DBEXTACCESS, HC_MAILLIMIT_HOUR", ", 2, 1, -1"}},
         json{{"php", true}, {"dbExtAccess", true}}},
        // Contracts that allow no customers of their own give nothing.
        {"no sub-customers", {{", HC_MAXCUSTOMERS, HC_API", ", 0, 1"}}, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM CUSTOMERPERMISSIONS");
        exec("DELETE FROM HOSTINGCONTRACTS");
        int id = 0;
        for (const auto& [columns, values] : c.contracts)
            contract(++id, columns, values);
        EXPECT_EQ(features(reseller), c.expected);
    }

    // A contract out of the caller's scope gives nothing either.
    exec("DELETE FROM CUSTOMERPERMISSIONS");
    exec("DELETE FROM HOSTINGCONTRACTS");
    contract(1, ", HC_API", ", 1", false);
    EXPECT_EQ(features(reseller), json::object());
}

TEST_P(PlanFeatures, TheProviderAndItsServers)
{
    // Without a server right: the provider's own grants, with the backup
    // schedules by name; no PHP, so no restricted PHP either.
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (4, 'nightly')");
    const json own = features(admin);
    for (const char* key : {"api", "extDomains", "manualBackup", "subdomains", "resale", "tls", "tlsManagement"})
        EXPECT_EQ(own.value(key, false), true) << key;
    ASSERT_TRUE(own["backupPlans"].is_array()) << own.dump();
    ASSERT_EQ(own["backupPlans"].size(), 1u);
    EXPECT_EQ(own["backupPlans"][0]["id"], 4);
    for (const char* key : {"php", "phpRestricted", "maxShell", "sitebuilders", "webspace"})
        EXPECT_FALSE(own.contains(key)) << key;

    // A site builder shows once one is installed, with its configurations;
    // one without any offers none.
    exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
         "E_VENDORURL, E_FOUND, E_HIDDEN) VALUES (1, 'builder', 'sitebuilder', '1', 'x', 'd', 'l', 'l', 'u', 1, 0)");
    EXPECT_EQ(features(admin)["sitebuilders"], json::array());
    exec("INSERT INTO EXTENSIONCONFIGS (EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (1, 'shop', '{}')");
    EXPECT_EQ(features(admin)["sitebuilders"], (json{{{"name", "builder"}, {"configs", {"shop"}}}}));

    // A managed web and mail server the provider may use.
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND) VALUES (5, 'web5', 1)");
    exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED) VALUES (5, 'apache', 1)");
    exec("INSERT INTO MAILSERVERS (MS_SERVERID, MS_MANAGED, MS_OUTBOUND_LIMIT) VALUES (5, 1, 1)");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 3, 3, 2, 5, 0)");
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (1, 0, 0)");
    const TestCaller withServers{1, 1, "en", {{3, 3}}};
    const json all = features(withServers);
    for (const char* key : {"apps", "cgi", "cron", "php", "phpRestricted", "ssi", "webspace", "lac", "mail"})
        EXPECT_EQ(all.value(key, false), true) << key;
    EXPECT_EQ(all["maxShell"], "webShell");
    EXPECT_EQ(all["mailLimit"], -1);
    EXPECT_FALSE(all.contains("databases"));
    // The same server without the session's server right gives nothing.
    EXPECT_FALSE(features(admin).contains("webspace"));
}

QV_ON_BOTH_BACKENDS(PlanFeatures);
