// The former built-in site-builder data of an earlier release moved into
// extension configurations at start, on SQLite and on the private MariaDB
// server, from a fixture database that holds the former tables: what can
// be moved is, what cannot is left for the next start, and a second start
// writes nothing.

#include "CustomerFixture.h"

#include "common/Crypt.h"
#include "server/Maintenance/UpgradeDb.h"

namespace sitebuildermigration_test {

namespace {

using nlohmann::json;

class SiteBuilderMigration : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        // As the earlier release's upgrade left them: its hidden extension
        // with the placeholder configuration 1, and the former tables.
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND, E_HIDDEN, E_MULTICFG) VALUES (1, 'MIGRATION', 'sitebuilder', '', '', '', '', '', "
             "'', 1, 1, 1)");
        exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (1, 1, 'MIGRATION', '')");
        exec("CREATE TABLE SITEPROLICENSES (SPL_ID INTEGER UNSIGNED PRIMARY KEY NOT NULL, SPL_APIPASS TEXT, "
             "SPL_APIURL VARCHAR(255), SPL_APIUSER VARCHAR(255), SPL_SUBORDERID VARCHAR(64), SPL_TYPE INTEGER)");
        exec("CREATE TABLE SITEPROSITES (SPS_SITEID INTEGER UNSIGNED NOT NULL, SPS_LICENSEID INTEGER UNSIGNED, "
             "SPS_DOMAIN VARCHAR(255), SPS_FTPPASS TEXT, SPS_FTPPATH VARCHAR(255), SPS_FTPUSERID INTEGER UNSIGNED)");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME) VALUES (3, 'web3', 'web3.example.net')");
        for (int c = 1; c <= 3; ++c)
            exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SITEBUILDER_ID, "
                 "HC_SITEBUILDER_LICENSEID) VALUES (" + std::to_string(10 + c) + ", 1, 'shop" + std::to_string(c) +
                 "', 1, " + (c == 3 ? "99" : std::to_string(c)) + ")");
    }

    void licence(int id, const char* pass, const char* url, const char* user, const char* suborder, const char* type)
    {
        auto v = [](const char* s) { return s ? "'" + std::string(s) + "'" : std::string("NULL"); };
        const std::string stored = pass ? "'" + Crypt::encrypt(std::string(pass)) + "'" : "NULL";
        exec("INSERT INTO SITEPROLICENSES (SPL_ID, SPL_APIPASS, SPL_APIURL, SPL_APIUSER, SPL_SUBORDERID, SPL_TYPE) VALUES (" + std::to_string(id) + ", " + stored + ", " + v(url) + ", " +
             v(user) + ", " + v(suborder) + ", " + (type ? type : "NULL") + ")");
    }

    // A placeholder site of contract 11 with its deploy login.
    void site(int id, const std::string& placeholder, int login, bool internal)
    {
        exec("INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_INTERNAL) VALUES (" +
             std::to_string(login) + ", 11, 'shop1-sb" + std::to_string(id) + "', 1, 3, " + (internal ? "1" : "0") +
             ")");
        exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_EXTENSIONCFGID, SBS_CONTRACTID) VALUES (" +
             std::to_string(id) + ", '" + placeholder + "', 1, 11)");
    }

    void oldSite(int site, int licenceId, const std::string& domain, int login)
    {
        exec("INSERT INTO SITEPROSITES (SPS_SITEID, SPS_LICENSEID, SPS_DOMAIN, SPS_FTPPASS, SPS_FTPPATH, SPS_FTPUSERID) VALUES (" + std::to_string(site) + ", " + std::to_string(licenceId) + ", '" +
             domain + "', '" + Crypt::encrypt(std::string("deploy-") + std::to_string(site)) + "', 'sites/" +
             std::to_string(site) + "', " + std::to_string(login) + ")");
    }

    json document(const std::string& sql) { return json::parse(Crypt::decrypt(text(sql))); }

    void migrate() { UpgradeDb::migrateSiteProConfig(*driver, *conn); }
};

TEST_P(SiteBuilderMigration, WithoutTheExtensionNothingIsRead)
{
    licence(1, "pw", "https://a.example/api/", "u", "7", "0");
    // Hidden or not found: both are no extension to move to.
    exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
         "E_VENDORURL, E_FOUND, E_HIDDEN) VALUES (2, 'Site.pro', 'sitebuilder', '1', 'sitepro', '', '', '', '', 1, 1)");
    migrate();
    exec("UPDATE EXTENSIONS SET E_HIDDEN=0, E_FOUND=0 WHERE E_ID=2");
    migrate();
    EXPECT_EQ(number("SELECT COUNT(*) FROM EXTENSIONCONFIGS"), 1u);
    EXPECT_EQ(text("SELECT HC_SITEBUILDER_CFGID FROM HOSTINGCONTRACTS WHERE HC_ID=11"), "<null>");
    // A database this release made has no former tables: nothing to move.
    exec("UPDATE EXTENSIONS SET E_FOUND=1 WHERE E_ID=2");
    exec("DROP TABLE SITEPROSITES");
    exec("DROP TABLE SITEPROLICENSES");
    EXPECT_NO_THROW(migrate());
}

TEST_P(SiteBuilderMigration, LicencesContractsAndSitesMoveOnceAndTheRestWaits)
{
    exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
         "E_VENDORURL, E_FOUND, E_HIDDEN) VALUES (2, 'Site.pro', 'sitebuilder', '1', 'sitepro', '', '', '', '', 1, 0)");
    licence(1, "sécret", "https://a.example/api/", "user1", "70", "0");
    licence(2, "pw2", "https://b.example/api", "user2", "71", "3");
    licence(3, "pw3", "https://c.example/", "user3", nullptr, "1");
    site(21, "--migrated--", 31, true);
    site(22, "--migrated--#22", 32, false);
    site(23, "--migrated--#23", 33, true);
    // Another site holds the host that site 23 had.
    exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_EXTENSIONCFGID, SBS_CONTRACTID) VALUES (24, 'taken.example', 1, "
         "12)");
    oldSite(21, 1, "www.shop.example", 31);
    oldSite(22, 1, "blog.shop.example", 32);
    oldSite(23, 2, "taken.example", 33);
    migrate();

    // Licences: the configuration of each complete one, named after it.
    const std::string first = text("SELECT EC_ID FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-1'");
    EXPECT_EQ(document("SELECT EC_CONFIG FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-1'"),
              (json{{"global", {{"apiPass", "sécret"}, {"apiUrl", "https://a.example"}, {"apiUser", "user1"},
                                {"suborderId", "70"}, {"type", "cloud"}}}}));
    EXPECT_EQ(text("SELECT EC_EXTENSIONID FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-1'"), "2");
    const json second = document("SELECT EC_CONFIG FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-2'");
    EXPECT_EQ(second["global"]["apiUrl"], "https://b.example/api");
    EXPECT_EQ(second["global"]["type"], "onPremises");
    EXPECT_EQ(number("SELECT COUNT(*) FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-3'"), 0u);
    // Members sorted by name, no blanks: the stored text is the compact one.
    EXPECT_EQ(Crypt::decrypt(text("SELECT EC_CONFIG FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-2'")),
              "{\"global\":{\"apiPass\":\"pw2\",\"apiUrl\":\"https://b.example/api\",\"apiUser\":\"user2\","
              "\"suborderId\":\"71\",\"type\":\"onPremises\"}}");

    // Contracts: those whose licence moved name its configuration.
    EXPECT_EQ(text("SELECT HC_SITEBUILDER_CFGID FROM HOSTINGCONTRACTS WHERE HC_ID=11"), first);
    EXPECT_NE(text("SELECT HC_SITEBUILDER_CFGID FROM HOSTINGCONTRACTS WHERE HC_ID=12"), "<null>");
    EXPECT_EQ(text("SELECT HC_SITEBUILDER_CFGID FROM HOSTINGCONTRACTS WHERE HC_ID=13"), "<null>");

    // Sites: the one with an internal deploy login moves whole.
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=21"), "www.shop.example");
    EXPECT_EQ(text("SELECT SBS_EXTENSIONCFGID FROM SBSITES WHERE SBS_ID=21"), first);
    EXPECT_EQ(text("SELECT SBS_FTPACCOUNTID FROM SBSITES WHERE SBS_ID=21"), "31");
    EXPECT_EQ(text("SELECT SBS_PATH FROM SBSITES WHERE SBS_ID=21"), "sites/21");
    EXPECT_EQ(document("SELECT SBS_SITECFG FROM SBSITES WHERE SBS_ID=21"),
              (json{{"config",
                     {{"deployType", "external"},
                      {"domain", "www.shop.example"},
                      {"ftpaccount",
                       {{"baseDir", "/"}, {"host", "web3.example.net"}, {"login", "shop1-sb21"},
                        {"password", "deploy-21"}}}}}}));
    // A login that is not the site's deploy login, and a host another site
    // holds by now: both keep the placeholder for the next start.
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=22"), "--migrated--#22");
    EXPECT_EQ(text("SELECT SBS_EXTENSIONCFGID FROM SBSITES WHERE SBS_ID=22"), "1");
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=23"), "--migrated--#23");
    EXPECT_EQ(text("SELECT SBS_EXTENSIONCFGID FROM SBSITES WHERE SBS_ID=23"), "1");

    // The next start: everything moved is found again, nothing is written.
    const std::string configs = text("SELECT COUNT(*) FROM EXTENSIONCONFIGS");
    const std::string migrated = text("SELECT SBS_SITECFG FROM SBSITES WHERE SBS_ID=21");
    migrate();
    EXPECT_EQ(text("SELECT COUNT(*) FROM EXTENSIONCONFIGS"), configs);
    EXPECT_EQ(text("SELECT SBS_SITECFG FROM SBSITES WHERE SBS_ID=21"), migrated);
    // Once the missing value is there, the licence moves at that start.
    exec("UPDATE SITEPROLICENSES SET SPL_SUBORDERID='72' WHERE SPL_ID=3");
    migrate();
    EXPECT_EQ(number("SELECT COUNT(*) FROM EXTENSIONCONFIGS WHERE EC_NAME='v2-migration-3'"), 1u);
}

} // namespace

QV_ON_BOTH_BACKENDS(SiteBuilderMigration);

} // namespace sitebuildermigration_test
