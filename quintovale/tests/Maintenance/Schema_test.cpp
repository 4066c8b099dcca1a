// The panel database of a new installation, made from the one schema file on
// SQLite and on the private MariaDB server.

#include "DbBackends.h"
#include "ObjectTestObjects.h"
#include "PanelSchema.h"
#include "SchemaTestSupport.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"
#include "server/Maintenance/UpgradeSteps.h"
#include "server/Process/SchemaRepairs.h"

#include "libtessel/Util/DateTimeZone.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

using nlohmann::json;

namespace {

TEST(SchemaText, EveryReferenceNamesATableAndColumnOfTheSchema)
{
    std::map<std::string, std::set<std::string>> columns;
    std::regex create("^CREATE TABLE ([A-Z0-9_]+) \\(");
    std::regex column("\\n    ([A-Z0-9_]+) (INTEGER|SMALLINT|TINYINT|BIGINT|VARCHAR|TEXT|DATETIME)");
    std::regex reference("REFERENCES ([A-Z0-9_]+) \\(([A-Z0-9_]+)\\)");
    std::vector<std::pair<std::string, std::string>> references;
    for (const auto& s : DbSchema::statements(DbSchema::schemaText)) {
        std::smatch m;
        if (!std::regex_search(s, m, create))
            continue;
        auto& cols = columns[m[1]];
        for (auto it = std::sregex_iterator(s.begin(), s.end(), column); it != std::sregex_iterator(); ++it)
            cols.insert((*it)[1]);
        for (auto it = std::sregex_iterator(s.begin(), s.end(), reference); it != std::sregex_iterator(); ++it)
            references.emplace_back((*it)[1], (*it)[2]);
    }
    EXPECT_GT(references.size(), 50u);
    for (const auto& [table, col] : references) {
        ASSERT_TRUE(columns.count(table)) << table;
        EXPECT_TRUE(columns[table].count(col)) << table << "." << col;
    }
}

TEST(SchemaText, StatementsSplitAtLineEndSemicolons)
{
    auto parts = DbSchema::statements("-- note; not a statement\nCREATE TABLE A (\n    X TEXT\n);\n\n"
                                      "INSERT INTO A (X) VALUES ('a;b');\n");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "CREATE TABLE A (\n    X TEXT\n)");
    EXPECT_EQ(parts[1], "INSERT INTO A (X) VALUES ('a;b')");
    EXPECT_THROW(DbSchema::statements("CREATE TABLE A (X TEXT)"), std::runtime_error);
}

class Schema : public SchemaDb {
protected:
    void checkAdministratorCanLogIn()
    {
        // The password login's lookup.
        auto s = conn->prepare(
            "SELECT U_ID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_OTPTYPE, U_OTPSECRET, U_2FA, U_LOCKED, U_LANGUAGE, "
            "U_PWEXPIRE, U_TIMEZONE, TZ_NAME, U_RANDOM, U_ACTIVITYALERT, CUST_ID, CUST_IDLEFT, CUST_IDRIGHT, "
            "CUST_LOCKED, CUST_CRYPTOSALT FROM USERS INNER JOIN CUSTOMERS ON U_CUSTOMERID = CUST_ID LEFT JOIN "
            "TIMEZONES ON TZ_ID=U_TIMEZONE WHERE U_LOGIN=:1 AND U_DELETED=0");
        s->bindString("admin");
        s->execute();
        DB::Row* row = s->fetchRow();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->uint64("U_ID"), 1u);
        EXPECT_EQ(row->uint64("CUST_ID"), 1u);
        EXPECT_STREQ(row->string("TZ_NAME"), "Etc/UTC");
        // No built-in password: nothing matches until one is set.
        EXPECT_STREQ(row->string("U_PASSWORD"), "");
        EXPECT_EQ(std::string(row->string("U_RANDOM")).size(), 32u);
        EXPECT_EQ(std::string(row->string("CUST_CRYPTOSALT")).size(), 8u);
        EXPECT_EQ(row->uint32("CUST_LOCKED"), 0u);
        EXPECT_EQ(row->uint32("CUST_IDLEFT"), 1u);
        EXPECT_EQ(row->uint32("CUST_IDRIGHT"), 2u);
        EXPECT_EQ(s->fetchRow(), nullptr);
        s.reset();

        // The session's join of user and contact.
        EXPECT_EQ(text("SELECT CON_LASTNAME FROM USERS, CONTACTS WHERE U_LOGIN=:1 AND U_CONTACTID=CON_ID", "admin"),
                  "Administrator");
        EXPECT_EQ(text("SELECT RES_CONTIDPREFIX FROM RESELLERS WHERE RES_CUSTOMERID=1"), "web");
    }

    void checkAdministratorHoldsTheAdministratorsRights()
    {
        // The effective-permission query of every session kind.
        std::string sql =
            "SELECT DISTINCT CP_MODULEID, CP_PERMISSIONID FROM ( SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID AS "
            "CP_PERMISSIONID, GC_OBJECTTYPE AS CP_OBJECTTYPE, GC_OBJECTID AS CP_OBJECTID    FROM (GROUPCUSTOMERS, "
            "GROUPPERMISSIONS)      LEFT JOIN CUSTOMERPERMISSIONS ON (CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND "
            "CP_PERMISSIONID=GP_PERMISSIONID AND CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID)      WHERE "
            "GC_CUSTOMERID=:1 AND GC_GROUPID=GP_GROUPID AND (CP_NEG IS NULL OR CP_NEG=0)   UNION   SELECT CP_MODULEID, "
            "CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_NEG=0 ) "
            "A1, ( SELECT GP_MODULEID AS UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS "
            "UP_OBJECTTYPE, GU_OBJECTID AS UP_OBJECTID \tFROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:2 AND "
            "GU_GROUPID=GP_GROUPID   UNION   SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM "
            "USERPERMISSIONS WHERE UP_USERID=:2 ) A2 WHERE (CP_MODULEID = UP_MODULEID AND CP_PERMISSIONID = "
            "UP_PERMISSIONID AND (CP_OBJECTTYPE IS NULL OR UP_OBJECTTYPE IS NULL OR (CP_OBJECTTYPE = UP_OBJECTTYPE AND "
            "CP_OBJECTID=UP_OBJECTID)))    OR (UP_MODULEID=0 AND UP_PERMISSIONID=0)";
        auto s = conn->prepare(sql.c_str());
        uint64_t customer = 1, user = 1;
        s->bindUInt64(&customer);
        s->bindUInt64(&user);
        s->execute();
        std::set<std::pair<uint32_t, uint32_t>> rights;
        while (DB::Row* row = s->fetchRow())
            rights.emplace(row->uint32("CP_MODULEID"), row->uint32("CP_PERMISSIONID"));
        // Every global right of the panel, and those on the panel's own host
        // as on a server it added.
        EXPECT_EQ(rights, (std::set<std::pair<uint32_t, uint32_t>>{
                              {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10},
                              {1, 12}, {2, 1}, {2, 2}, {2, 10}, {2, 12}, {2, 13}, {3, 0}, {3, 1}, {3, 2}, {3, 3},
                              {3, 4}, {3, 5}, {3, 7}, {3, 8}, {6, 1}}));
        s.reset();
        EXPECT_EQ(number("SELECT UP_ID FROM USERPERMISSIONS WHERE UP_USERID=1 AND UP_MODULEID=0 AND UP_PERMISSIONID=0"),
                  1u);
    }

    void checkPermissionTreeIsAConsistentNestedSet()
    {
        auto s = conn->prepare("SELECT P_IDLEFT, P_IDRIGHT, P_IDLEVEL FROM PERMISSIONS");
        s->execute();
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> nodes;
        while (DB::Row* row = s->fetchRow())
            nodes.emplace_back(row->uint32("P_IDLEFT"), row->uint32("P_IDRIGHT"), row->uint32("P_IDLEVEL"));
        ASSERT_FALSE(nodes.empty());
        std::set<uint32_t> bounds;
        for (const auto& [l, r, level] : nodes) {
            bounds.insert(l);
            bounds.insert(r);
            uint32_t inside = 0, ancestors = 0;
            for (const auto& [l2, r2, level2] : nodes) {
                inside += l2 > l && r2 < r;
                ancestors += l2 < l && r2 > r;
            }
            EXPECT_EQ((r - l - 1) / 2, inside) << l;
            EXPECT_EQ(level, ancestors) << l;
        }
        // Consecutive bounds from 1.
        EXPECT_EQ(bounds.size(), nodes.size() * 2);
        EXPECT_EQ(*bounds.begin(), 1u);
        EXPECT_EQ(*bounds.rbegin(), nodes.size() * 2);
    }

    void checkApiKeyObjectInThePanelTable()
    {
        objtest::ApiKey key(json{{"name", "deploy"},
                                 {"key", "abcdefghijABCDEFGHIJ0123456789abcdefghij"},
                                 {"perms", 15},
                                 {"ips", {"192.0.2.0/24"}}},
                            "en");
        uint64_t id = key.addRecord(*conn, "APIKEYS", key.extra(1), true, false);
        // The API-key session's lookup finds it with its user and time zone.
        auto s = conn->prepare("SELECT * FROM APIKEYS, USERS, CUSTOMERS, TIMEZONES WHERE AK_KEY=:1 AND AK_TYPE=0 AND "
                               "AK_USERID=U_ID AND U_CUSTOMERID=CUST_ID AND U_TIMEZONE=TZ_ID");
        s->bindString("abcdefghijABCDEFGHIJ0123456789abcdefghij");
        s->execute();
        DB::Row* row = s->fetchRow();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->uint64("AK_ID"), id);
        EXPECT_STREQ(row->string("U_LOGIN"), "admin");
        objtest::ApiKey loaded("en");
        loaded.setValues(row, "");
        EXPECT_EQ(static_cast<json>(loaded), static_cast<json>(key));
        s.reset();
        // Unknown user: the database refuses the row.
        EXPECT_THROW(key.addRecord(*conn, "APIKEYS", key.extra(77), false, false), DB::DBException);
    }
};

// Making the database is slow on MariaDB (every table and index is a
// committed change of its own), so one made database answers every check
// of its contents.
TEST_P(Schema, MadeDatabaseServesThePanel)
{
    make();
    {
        SCOPED_TRACE("revision and tables");
        checkCurrentRevisionWithEveryTable();
    }
    {
        SCOPED_TRACE("administrator's login");
        checkAdministratorCanLogIn();
    }
    {
        SCOPED_TRACE("administrator's rights");
        checkAdministratorHoldsTheAdministratorsRights();
    }
    {
        SCOPED_TRACE("permission tree");
        checkPermissionTreeIsAConsistentNestedSet();
    }
    {
        SCOPED_TRACE("API key object");
        checkApiKeyObjectInThePanelTable();
    }
}





TEST_P(Schema, ReferencesAndDuplicatesRefused)
{
    make();
    // A key of an unknown user.
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY) VALUES (99, 'x', 'k1')"), DB::DBException);
    exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY) VALUES (1, 'x', 'k1')");
    // Duplicates: the same name for the user, the same key, a second
    // revision row.
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY) VALUES (1, 'x', 'k2')"), DB::DBException);
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY) VALUES (1, 'y', 'k1')"), DB::DBException);
    EXPECT_THROW(exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('dbschema', '0300000')"), DB::DBException);
    EXPECT_THROW(exec("INSERT INTO TIMEZONES (TZ_NAME) VALUES ('Europe/Berlin')"), DB::DBException);
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"), "0219031");

    // A customer with users stays; removing a user takes its keys along.
    EXPECT_THROW(exec("DELETE FROM CUSTOMERS WHERE CUST_ID=1"), DB::DBException);
    exec("INSERT INTO USERS (U_CUSTOMERID, U_LOGIN, U_CONTACTID) VALUES (1, 'second', 1)");
    exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY) SELECT U_ID, 'x', 'k3' FROM USERS WHERE U_LOGIN = 'second'");
    exec("DELETE FROM USERS WHERE U_LOGIN = 'second'");
    EXPECT_EQ(number("SELECT COUNT(*) FROM APIKEYS"), 1u);

    // A managed server leaves the contracts that used it.
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (5, 'web5')");
    // Agents log in by host id: one server per host id.
    EXPECT_THROW(exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (6, 'web5')"), DB::DBException);
    // A removed IP group takes its member rows along.
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (7, 5, 4, '192.0.2.7')");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (8, 5, 'nginx')");
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (9, 'g', 8, 1)");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (9, 7)");
    EXPECT_THROW(exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (9, 7)"), DB::DBException);
    exec("DELETE FROM IPGROUPS WHERE IG_ID=9");
    EXPECT_EQ(number("SELECT COUNT(*) FROM IPGROUPADDRS"), 0u);
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (1, 'web1', 5)");
    exec("DELETE FROM SERVERS WHERE SRV_ID=5");
    EXPECT_EQ(text("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='web1'"), "<null>");
    EXPECT_THROW(exec("DELETE FROM CUSTOMERS WHERE CUST_ID=1"), DB::DBException);
}

// A database of the version before the rights' object indexes gets them at
// start and is then at this program's version; a version with no step to
// this one is still refused.
TEST_P(Schema, UpgradeAddsTheRightsObjectIndexes)
{
    make();
    exec("DROP INDEX CP_OBJECT_IDX ON CUSTOMERPERMISSIONS");
    exec("DROP INDEX GC_OBJECT_IDX ON GROUPCUSTOMERS");
    // The login's per-network counts and the registrations' networks came
    // with the same version: an upgraded panel must be able to log in.
    exec("DROP INDEX AF_NETWORK_IDX ON ACCOUNTFAILS");
    raw("ALTER TABLE ACCOUNTFAILS DROP COLUMN AF_NETWORK");
    exec("DROP TABLE LOGINNETWORKS");
    exec("DROP INDEX OC_CREATE_NET_IDX ON OAUTH_CLIENTS");
    raw("ALTER TABLE OAUTH_CLIENTS DROP COLUMN OC_CREATE_NET");
    // The certificate products came later still and refer to the accounts.
    exec("DROP TABLE SSLPRODUCTS");
    exec("DROP TABLE SSLACCOUNTS");
    // The logins' homes and pending passwords came with the next version.
    for (const char* column : {"AC_HOME", "AC_TMPPWD", "AC_CHPASSWDTS"})
        raw((std::string("ALTER TABLE ACCOUNTS DROP COLUMN ") + column).c_str());
    // So did the hosts' own columns and the domains' www preference.
    exec("DROP INDEX SD_DOMAIN_HOST_IDX ON SUBDOMAINS");
    exec("DROP INDEX SD_DOMAIN_HOST_IDN_IDX ON SUBDOMAINS");
    exec("DROP INDEX D_NAME_IDX ON DOMAINS");
    for (const char* column : {"SD_HOST_IDN", "SD_INTERNAL", "SD_WEBSERVERID", "SD_SSL_HSTS", "SD_RESTRICTEDPHPID",
                               "SD_MAILSERVERID", "SD_FLAGS", "SD_DKIM", "SD_DKIM_KEY", "SD_DKIM_SELECTOR", "SD_DKIM_TS",
                               "SD_SIMPLE"})
        raw((std::string("ALTER TABLE SUBDOMAINS DROP COLUMN ") + column).c_str());
    raw("ALTER TABLE DOMAINS DROP COLUMN D_AUTOWWW");
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST) VALUES (77, 'old')");
    // So did the cron jobs with their delivery marks.
    exec("DROP TABLE CRONJOBS");
    exec("DROP TABLE CRONCONFIG");
    // So did the zones' records of the system's own names.
    exec("DROP TABLE DOMAINDATA");
    // So did the web servers' reported details, the runtimes' notes and the
    // panel's own default certificate.
    for (const char* column : {"WS_CONFIGPATH", "WS_VERSION", "WS_PKGVERSION", "WS_MODULES", "WS_LOCALHOST"})
        raw((std::string("ALTER TABLE WEBSERVERS DROP COLUMN ") + column).c_str());
    for (const char* column : {"WR_EOL_DATE", "WR_COMMENT"})
        raw((std::string("ALTER TABLE WEBRUNTIMES DROP COLUMN ") + column).c_str());
    for (const char* column : {"SSL_ISSUER", "SSL_VALIDFROM", "SSL_VALIDTO", "SSL_COMMENT", "SSL_SYSTEM"})
        raw((std::string("ALTER TABLE SSLCERTS DROP COLUMN ") + column).c_str());
    // The certificates' requests, renewal and reminder columns, their host
    // names and the expiry reminder came with the next version.
    for (const char* column : {"SSL_PRODUCTID", "SSL_CSR", "SSL_SERIAL", "SSL_CHAINVALIDTO", "SSL_REMINDERSENT",
             "SSL_REMINDER", "SSL_REMINDERADDR", "SSL_AUTOCONFIG", "SSL_AUTORENEW", "SSL_SKIPCHECKS", "SSL_ORDERSTATUS",
             "SSL_ORDERMSG", "SSL_ORDERCHECK", "SSL_LASTARI", "SSL_RENEWALDATE", "SSL_WARNDATE1", "SSL_WARNDATE2"})
        raw((std::string("ALTER TABLE SSLCERTS DROP COLUMN ") + column).c_str());
    exec("DROP TABLE SSLCERTDOMAINS");
    exec("DELETE FROM MAILTEMPLATES WHERE MT_NAME='SSLEXPIRY'");
    // A contract overrides a variable once.
    // (MariaDB's foreign key holds on to the index: the table is made
    // again as the previous version had it.)
    exec("DROP TABLE PHPSETTINGS");
    exec("CREATE TABLE PHPSETTINGS (PS_PVID INTEGER UNSIGNED NOT NULL, PS_CONTRACTID INTEGER UNSIGNED NOT NULL, "
         "PS_INT BIGINT, PS_TXT VARCHAR(4096), PS_UNIT TINYINT UNSIGNED, FOREIGN KEY (PS_PVID) REFERENCES PHPVARS "
         "(PV_ID) ON DELETE CASCADE, FOREIGN KEY (PS_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE "
         "CASCADE)");
    // The default template's variables came with it too: those missing are
    // added, one already there (and changed by its administrator) is kept.
    exec("DELETE FROM PHPVARS WHERE PV_TEMPLATEID=1 AND PV_VARIABLE<>'memory_limit'");
    exec("UPDATE PHPVARS SET PV_DEF_INT=512 WHERE PV_VARIABLE='memory_limit'");
    // So did the mail services' reported facts, settings and features.
    exec("DROP TABLE MAILSERVERIPS");
    exec("DROP TABLE SERVICEFEATURES");
    exec("DROP INDEX MS_SERVERID_IDX ON MAILSERVERS");
    for (const char* column :
        {"MS_TYPE", "MS_NAME", "MS_CONFIGPATH", "MS_VERSION", "MS_PKGVERSION", "MS_FOUND", "MS_CONFIGVERSION",
            "MS_CLIENTVERSION", "MS_STATUS", "MS_STATUSMSG", "MS_STATUSTS", "MS_AV_SOFTWARE", "MS_AV_VERSION",
            "MS_SA_SOFTWARE", "MS_SA_VERSION", "MS_GL_SOFTWARE", "MS_GL_VERSION", "MS_CFG_USE_AV", "MS_CFG_USE_SA",
            "MS_CFG_USE_GL", "MS_CFG_USE_DNSBL", "MS_DNSBL", "MS_CFG_USE_DNSWL", "MS_DNSWL", "MS_AUTOSPF",
            "MS_CFG_MAXSIZE", "MS_DISCOVERY_HOST", "MS_INBOUND_IPS", "MS_OUTBOUND_IPV4", "MS_OUTBOUND_IPV6",
            "MS_DISABLE_IPV6", "MS_HIDE_SENDER_IP", "MS_OUTBOUND_LIMIT", "MS_CATCHALL", "MS_MULTIADDR",
            "MS_INBOUND_BCC", "MS_OUTBOUND_BCC", "MS_MX1_HOSTNAME", "MS_MX1_PRIO", "MS_MX2_HOSTNAME", "MS_MX2_PRIO"})
        raw((std::string("ALTER TABLE MAILSERVERS DROP COLUMN ") + column).c_str());
    for (const char* column : {"PI_TYPE", "PI_NAME", "PI_CONFIGPATH", "PI_VERSION", "PI_PKGVERSION", "PI_FOUND",
             "PI_CONFIGVERSION", "PI_CLIENTVERSION", "PI_CFG_IMAPCONN", "PI_CFG_POP3CONN", "PI_CFG_QUOTAWARNING",
             "PI_CFG_AUTOFOLDERS", "PI_WEBMAIL_URL", "PI_STATUS", "PI_STATUSMSG", "PI_STATUSTS"})
        raw((std::string("ALTER TABLE POP3IMAPSERVERS DROP COLUMN ") + column).c_str());
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (40, 'mailold')");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_HOSTNAME) VALUES (41, 40, 1, 'mx.old.test')");
    exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED) VALUES (42, 40, 1)");
    // So did the mail aliases, and mailbox columns as wide as their rules
    // (SQLite's integer columns hold 64 bits whatever width they declare).
    exec("DROP TABLE MAILALIASES");
    if (std::string(GetParam()) != "SQLite") {
        raw("ALTER TABLE MAILBOXES MODIFY MB_QUOTASIZE INT NULL");
        raw("ALTER TABLE MAILBOXES MODIFY MB_PURGE_TRASH TINYINT UNSIGNED DEFAULT 0 NOT NULL");
        raw("ALTER TABLE MAILBOXES MODIFY MB_LIMIT_HOUR INT NULL");
        raw("ALTER TABLE MAILFORWARDS MODIFY MF_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL");
    }
    // So did the zones' serials and DNSSEC wish, the templates' SOA values
    // and name-server entries, the name servers' addresses, the external
    // secondaries, the change journal and the dynamic-DNS log.
    for (const char* column : {"D_SERIAL", "D_DNSSEC", "D_NSEC3SALT"})
        raw((std::string("ALTER TABLE DOMAINS DROP COLUMN ") + column).c_str());
    exec("DROP INDEX DT_CUSTOMERID_IDX ON DNSTEMPLATES");
    for (const char* column : {"DT_CUSTOMERID", "DT_NAME", "DT_STATUS", "DT_EMAIL", "DT_REFRESH", "DT_RETRY",
             "DT_EXPIRE", "DT_MINTTL", "DT_RRTTL", "DT_PRINAME", "DT_PRITTL", "DT_PRIHIDDEN", "DT_SEC1NAME",
             "DT_SEC1TTL", "DT_SEC2NAME", "DT_SEC2TTL", "DT_SEC3NAME", "DT_SEC3TTL", "DT_SEC4NAME", "DT_SEC4TTL"})
        raw((std::string("ALTER TABLE DNSTEMPLATES DROP COLUMN ") + column).c_str());
    for (const char* table : {"NAMESERVERIPS", "EXTNAMESERVERS", "OBJECTLOG", "DDLOG"})
        exec((std::string("DROP TABLE ") + table).c_str());
    // So did the customer databases' own settings, answers and statistics.
    exec("DROP INDEX DB_SERVER_NAME_IDX ON DBS");
    for (const char* column : {"DB_COMMENT", "DB_SSO", "DB_EXTERNAL", "DB_STATUSMSG", "DB_STATUSTS", "DB_STAT_TABLES",
             "DB_STAT_ROWS", "DB_STAT_SIZE", "DB_STAT_TS"})
        raw((std::string("ALTER TABLE DBS DROP COLUMN ") + column).c_str());
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV) VALUES (50, NULL)");
    // So did the FTP services.
    exec("DROP TABLE FTPSERVERS");
    exec("INSERT INTO DBS (DB_ID, DB_NAME) VALUES (60, 'olddb')");
    // So did the database services' reported facts, login and state, their
    // access lists and the database servers' variables.
    for (const char* table : {"DBCONFIG", "DBSERVERACCESS"})
        exec((std::string("DROP TABLE ") + table).c_str());
    // (MariaDB's foreign key holds on to the code index: the table is made
    // again as the previous version had it.)
    exec("DROP TABLE DBSERVERS");
    exec("CREATE TABLE DBSERVERS (DBS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
         "DBS_SERVERID INTEGER UNSIGNED NOT NULL, DBS_MANAGED TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
         "DBS_ADMINLINK VARCHAR(255), DBS_HOSTNAME VARCHAR(255), DBS_CODE VARCHAR(20), DBS_NAME VARCHAR(20), "
         "DBS_VERSION VARCHAR(50), DBS_HOST VARCHAR(255), DBS_SSO TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
         "DBS_EXTACCESS TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
         "FOREIGN KEY (DBS_SERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE CASCADE)");
    exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE, DBS_NAME) VALUES (44, 40, 1, 'mysql', "
         "'mariadb')");
    // So did the certificate providers and the former accounts' keys.
    exec("DROP TABLE SSLPROVIDERS");
    for (const char* column : {"AA_KEY", "AA_AGREEMENT", "AA_REGID", "AA_URL_REG", "AA_CREATE_TS"})
        raw((std::string("ALTER TABLE ACMEACCOUNTS DROP COLUMN ") + column).c_str());
    // So did the backup schedules' names, coverage and times, and what
    // storages keep beside their rows.
    for (const char* table : {"BACKUPTIMES", "BACKUPSTORAGEKEYS"})
        exec((std::string("DROP TABLE ") + table).c_str());
    for (const char* column : {"BP_NAME", "BP_WEBSPACE", "BP_MAILSPACE", "BP_DATABASES"})
        raw((std::string("ALTER TABLE BACKUPPLANS DROP COLUMN ") + column).c_str());
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (70)");
    // The processor and network archives and the memory and web-space
    // slots came with the next version; archives stored before stay.
    for (const char* table : {"RRD_NET", "RRA_NET", "RRD_CPU", "RRA_CPU", "RRD_WEBSPACE", "RRD_MEM"})
        exec((std::string("DROP TABLE ") + table).c_str());
    exec("INSERT INTO RRA_MEM (RRA_SERVERID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (40, 60, 1800, 0, 1)");
    // So did the permission groups and the plans' traffic; a plan stored
    // before names its group, which must be there to save the plan again.
    exec("DROP TABLE PERMISSIONGROUPS");
    raw("ALTER TABLE HOSTINGPLANS DROP COLUMN HP_TRAFFIC");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID) VALUES (80, 'old', 1, 81)");
    // (On SQLite the column stays as the schema makes it.)
    const bool mariadb = std::string(GetParam()) != "SQLite";
    if (mariadb)
        raw("ALTER TABLE HOSTINGPLANS MODIFY HP_PERMISSIONGROUPID INT UNSIGNED NULL");
    exec(std::string("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID) VALUES (82, 'bare', "
                     "1, ") + (mariadb ? "NULL" : "0") + ")");
    // So did the texts of an agent's refusal beside the rows it refused.
    raw("ALTER TABLE HOSTINGCONTRACTS DROP COLUMN HC_STATUSMSG");
    raw("ALTER TABLE ACCOUNTS DROP COLUMN AC_STATUSMSG");
    // So did the spool's index of queued mails.
    exec("DROP INDEX M_STATUS_IDX ON MAILS");
    // So did the custom menu links and the provider's right to them.
    exec("DROP TABLE CUSTOMLINKS");
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=6");
    // So did the site-builder sites' one host each and their operation
    // numbers; a host two rows shared before stays with the older row.
    exec("DROP INDEX SBS_DOMAIN_IDX ON SBSITES");
    raw("ALTER TABLE SBSITES DROP COLUMN SBS_OPID");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (90, 1, 'sbold')");
    exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
         "E_VENDORURL) VALUES (90, 'b', 'sitebuilder', '1', 'b', '', '', '', '')");
    exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (90, 90, 'b', '')");
    for (int site : {91, 92, 93})
        exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_EXTENSIONCFGID, SBS_CONTRACTID) VALUES (" +
             std::to_string(site) + ", '" + (site == 93 ? "other.test" : "www.old.test") + "', 90, 90)");
    // So did the plan index of the account list's search. InnoDB took it
    // over for the plan's foreign key, which before had the index InnoDB
    // makes for a key without one, named after its column.
    if (mariadb)
        exec("CREATE INDEX HC_PLANID ON HOSTINGCONTRACTS (HC_PLANID)");
    exec("DROP INDEX HOSTINGCONTRACTS_PLANID_IDX ON HOSTINGCONTRACTS");
    // A database of this program's first schema: revision 2.19.3-1 at the
    // patch level before its own patches.
    exec("UPDATE QUINTOVALE SET QV_VALUE='30303' WHERE QV_KEY='dbschema_v3'");
    UpgradeDb::upgrade(*driver, *conn);
    // A schedule stored before covers nothing until it is given coverage.
    EXPECT_EQ(text("SELECT BP_WEBSPACE + BP_MAILSPACE + BP_DATABASES FROM BACKUPPLANS WHERE BP_ID=:1", "70"), "0");
    // A database stored before keeps single sign-on off.
    EXPECT_EQ(text("SELECT DB_SSO FROM DBS WHERE DB_NAME=:1", "olddb"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM PHPTEMPLATES WHERE PT_ID=1 AND PT_CUSTOMERID=:1", "1"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM PHPVARS WHERE PV_TEMPLATEID=1 AND PV_VARIABLE<>:1", ""), "7");
    EXPECT_EQ(text("SELECT PV_DEF_INT FROM PHPVARS WHERE PV_VARIABLE=:1", "memory_limit"), "512");
    EXPECT_EQ(text("SELECT PV_DEF_TXT FROM PHPVARS WHERE PV_VARIABLE=:1", "date.timezone"), "UTC");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_HOME, AC_TMPPWD, AC_CHPASSWDTS) VALUES "
         "(1, 'upgraded', '/var/www/upgraded', 'x', '2026-01-01 00:00:00')");
    exec("INSERT INTO SSLCERTS (SSL_NAME, SSL_ISSUER, SSL_VALIDFROM, SSL_VALIDTO, SSL_COMMENT, SSL_SYSTEM) VALUES "
         "('d', 'd', '2026-01-01 00:00:00', '2029-01-01 00:00:00', 'c', 1)");
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBSERVERS WHERE WS_LOCALHOST=0 AND WS_MODULES=:1", "x"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBRUNTIMES WHERE WR_COMMENT=:1", "x"), "0");
    exec("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (1, '2026-01-01 00:00:00', '192.0.2.0/24')");
    exec("INSERT INTO LOGINNETWORKS (LN_USERID, LN_NETWORK, LN_TS) VALUES (1, '192.0.2.0/24', '2026-01-01 00:00:00')");
    EXPECT_EQ(text("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_CREATE_NET=:1", ""), "0");
    exec("INSERT INTO SSLACCOUNTS (SA_CUSTOMERID) VALUES (1)");
    // A host stored before keeps its name in both forms.
    EXPECT_EQ(text("SELECT SD_HOST_IDN FROM SUBDOMAINS WHERE SD_HOST=:1", "old"), "old");
    exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_WEBSERVERID, SD_SSL_HSTS, SD_MAILSERVERID, "
         "SD_DKIM_KEY, SD_DKIM_SELECTOR, SD_DKIM_TS, SD_RESTRICTEDPHPID) VALUES (77, 'new', 'new', 1, 2, 3, 'k', 'mail', "
         "'2026-01-01 00:00:00', 'x')");
    EXPECT_EQ(text("SELECT SD_FLAGS + SD_DKIM + SD_INTERNAL + SD_SIMPLE FROM SUBDOMAINS WHERE SD_HOST=:1", "new"), "0");
    exec("INSERT INTO DOMAINS (D_NAME, D_AUTOWWW) VALUES ('upgraded.test', 2)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME) VALUES (1, 'cronup')");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY) SELECT HC_ID, "
         "'*', '*', '*', '*', '*' FROM HOSTINGCONTRACTS WHERE HC_NAME='cronup'");
    EXPECT_EQ(text("SELECT CJ_STATUS FROM CRONJOBS WHERE CJ_DELIVERY=:1", "0"), "4");
    exec("INSERT INTO CRONCONFIG (CC_CONTRACTID, CC_MAILTO) VALUES (1, 'a@example.org')");
    // A mail service stored before keeps its settings; the new columns take
    // their defaults (the largest message 25 MB, the folders made for users).
    EXPECT_EQ(text("SELECT MS_HOSTNAME || ':' || MS_CFG_MAXSIZE || ':' || MS_CONFIGVERSION || ':' || MS_FOUND FROM "
                   "MAILSERVERS WHERE MS_ID=:1", "41"),
        "mx.old.test:25:0:0");
    EXPECT_EQ(text("SELECT PI_CFG_AUTOFOLDERS || ':' || PI_CONFIGVERSION FROM POP3IMAPSERVERS WHERE PI_ID=:1", "42"),
        "1:0");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (43, 40, 4, '192.0.2.43')");
    exec("INSERT INTO MAILSERVERIPS (MI_MAILSERVERID, MI_IPID) VALUES (41, 43)");
    exec("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE) VALUES (2, 41, 'DKIM')");
    EXPECT_THROW(exec("INSERT INTO SERVICEFEATURES (SF_SERVICE, SF_SERVERID, SF_FEATURE) VALUES (2, 41, 'DKIM')"),
        DB::DBException);
    // A database service stored before keeps its settings; the new columns
    // take their defaults, and a second row of the code is refused.
    EXPECT_EQ(text("SELECT DBS_NAME || ':' || DBS_MANAGED || ':' || DBS_STATUS || ':' || DBS_FOUND FROM DBSERVERS "
                   "WHERE DBS_ID=:1", "44"),
        "mariadb:1:0:0");
    EXPECT_THROW(exec("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_CODE) VALUES (40, 'mysql')"), DB::DBException);
    exec("INSERT INTO DBSERVERACCESS (DBA_DBSID, DBA_TYPE, DBA_ADDRESS, DBA_NETMASK) VALUES (44, 0, '192.0.2.0', 24)");
    exec("INSERT INTO DBCONFIG (DBC_SERVERID, DBC_KEY, DBC_VALUE) VALUES (44, 'have_ssl', 'YES')");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (9, 1)");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_PURGE_TRASH, "
         "MB_QUOTASIZE, MB_LIMIT_HOUR) SELECT 9, 9, HC_ID, 'big', 'upgraded.test', 365, 8192000000000, 6000000000 "
         "FROM HOSTINGCONTRACTS WHERE HC_NAME='cronup'");
    EXPECT_EQ(text("SELECT MB_PURGE_TRASH || ' ' || MB_QUOTASIZE || ' ' || MB_LIMIT_HOUR FROM MAILBOXES WHERE "
                   "MB_NAME=:1", "big"),
              "365 8192000000000 6000000000");
    exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (9, 'alias')");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (9, 'a@b.test', 300)");
    EXPECT_EQ(text("SELECT MF_DELETE FROM MAILFORWARDS WHERE MF_ADDRESS=:1", "a@b.test"), "300");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) SELECT D_ID, 'autoconfig', 5, "
         "'mail.upgraded.test' FROM DOMAINS WHERE D_NAME='upgraded.test'");
    EXPECT_EQ(text("SELECT DD_STATUS FROM DOMAINDATA WHERE DD_HOST=:1", "autoconfig"), "0");
    // A template stored before takes the SOA defaults.
    EXPECT_EQ(text("SELECT DT_REFRESH || ':' || DT_RRTTL || ':' || DT_PRITTL || ':' || DT_SEC1TTL FROM DNSTEMPLATES "
                   "WHERE DT_ID=:1", "50"),
        "86400:10800:10800:0");
    exec("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, OL_TS) VALUES "
         "(1, 1, 1, 1, 1, '2026-01-01 00:00:00')");
    exec("INSERT INTO EXTNAMESERVERS (ENS_CUSTOMERID, ENS_NAME) VALUES (1, 'ns.other.test')");
    exec("INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS) SELECT SD_ID, '2026-01-01 00:00:00' FROM SUBDOMAINS WHERE "
         "SD_HOST='new'");
    // One FTP service row per server and software, unconfirmed when new.
    exec("INSERT INTO FTPSERVERS (FTP_SERVERID, FTP_NAME) VALUES (40, 'proftpd')");
    EXPECT_THROW(exec("INSERT INTO FTPSERVERS (FTP_SERVERID, FTP_NAME) VALUES (40, 'proftpd')"), DB::DBException);
    EXPECT_EQ(text("SELECT FTP_STATUS || ':' || FTP_FOUND || ':' || FTP_MANAGED FROM FTPSERVERS WHERE FTP_NAME=:1",
                   "proftpd"),
        "0:0:0");
    exec("UPDATE DOMAINS SET D_SERIAL=4294967295, D_DNSSEC=1 WHERE D_NAME='upgraded.test'");
    EXPECT_EQ(text("SELECT D_SERIAL FROM DOMAINS WHERE D_NAME=:1", "upgraded.test"), "4294967295");
    // A processor and an interface archive with their slots; one slot per
    // time, and the slots go with their archive.
    exec("INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (45, 40, 'eth0')");
    exec("INSERT INTO RRA_CPU (RRA_ID, RRA_SERVERID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_VALUE9) VALUES "
         "(46, 40, 60, 1800, 0, 0, 9)");
    exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE9) VALUES (46, 0, 60, 9)");
    EXPECT_THROW(exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP) VALUES (46, 1, 60)"),
        DB::DBException);
    exec("INSERT INTO RRA_NET (RRA_ID, RRA_INTERFACEID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES "
         "(47, 45, 60, 1800, 0, 0)");
    exec("INSERT INTO RRD_NET (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE4) VALUES (47, 0, 60, 4)");
    exec("INSERT INTO RRD_MEM (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE4) SELECT RRA_ID, 0, 60, 4 FROM "
         "RRA_MEM WHERE RRA_SERVERID=40");
    exec("DELETE FROM RRA_CPU WHERE RRA_ID=46");
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_NET"), 1u);
    EXPECT_EQ(text("SELECT PG_CUSTOMERID || ':' || PG_NAME FROM PERMISSIONGROUPS WHERE PG_ID=:1", "81"), "1:old");
    EXPECT_EQ(text("SELECT COUNT(*) FROM PERMISSIONGROUPS WHERE PG_ID<>:1", "81"), "0");
    exec("UPDATE HOSTINGPLANS SET HP_TRAFFIC=-1 WHERE HP_ID=80");
    EXPECT_EQ(text("SELECT HP_PERMISSIONGROUPID FROM HOSTINGPLANS WHERE HP_ID=:1", "82"), "0");
    exec("INSERT INTO PERMISSIONGROUPS (PG_CUSTOMERID, PG_NAME) VALUES (1, 'new')");
    EXPECT_EQ(text("SELECT PG_ID FROM PERMISSIONGROUPS WHERE PG_NAME=:1", "new"), "82");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"), "0219031");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"),
        std::to_string(UpgradeDb::currentPatchLevel()));
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=6 AND "
                     "CP_PERMISSIONID=1"),
              1u);
    exec("INSERT INTO CUSTOMLINKS (CL_TYPE, CL_CUSTOMERID, CL_TITLE, CL_URI) VALUES (0, 1, 'Tools', 'tools')");
    exec("INSERT INTO CUSTOMLINKS (CL_TYPE, CL_CUSTOMERID, CL_PARENT, CL_TITLE, CL_URI) SELECT 1, 1, CL_ID, 'Wiki', "
         "'wiki' FROM CUSTOMLINKS WHERE CL_URI='tools'");
    exec("DELETE FROM CUSTOMLINKS WHERE CL_TYPE=0");
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMLINKS"), 0u);
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=91"), "www.old.test");
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=92"), "www.old.test#92");
    EXPECT_EQ(text("SELECT SBS_DOMAIN FROM SBSITES WHERE SBS_ID=93"), "other.test");
    EXPECT_EQ(number("SELECT SBS_OPID FROM SBSITES WHERE SBS_ID=93"), 0u);
    EXPECT_THROW(exec("INSERT INTO SBSITES (SBS_DOMAIN, SBS_EXTENSIONCFGID, SBS_CONTRACTID) VALUES ('other.test', 90, "
                      "90)"),
                 DB::DBException);
    // Made again under the same name: the index is there.
    EXPECT_THROW(exec("CREATE INDEX CP_OBJECT_IDX ON CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_OBJECTTYPE, CP_OBJECTID)"),
                 DB::DBException);
    EXPECT_THROW(exec("CREATE INDEX GC_OBJECT_IDX ON GROUPCUSTOMERS (GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID)"),
                 DB::DBException);
    EXPECT_THROW(exec("CREATE UNIQUE INDEX PS_PVID_CONTRACT_IDX ON PHPSETTINGS (PS_PVID, PS_CONTRACTID)"),
                 DB::DBException);
    EXPECT_THROW(exec("CREATE INDEX M_STATUS_IDX ON MAILS (M_STATUS, M_CUSTOMERID, M_CREATED, M_ID)"),
                 DB::DBException);
    EXPECT_THROW(exec("CREATE INDEX HOSTINGCONTRACTS_PLANID_IDX ON HOSTINGCONTRACTS (HC_PLANID)"), DB::DBException);
    // At the current version nothing runs again.
    UpgradeDb::upgrade(*driver, *conn);
}

// The stored revision decides what runs: a database of no revision, one
// too old and one of an incompatible schema are refused with their reason
// before anything changes; a database of this program's former numbering
// (its own changes as schema versions 0219032 to 0219041) is revision
// 2.19.3-1 at the patch level that version stood for, and takes the
// patches after it.
TEST_P(Schema, TheStoredRevisionDecidesWhatRunsOrWhyNothingDoes)
{
    make();
    const std::string current = std::to_string(UpgradeDb::currentPatchLevel());
    auto set = [&](const char* key, const char* value) {
        exec(std::string("DELETE FROM QUINTOVALE WHERE QV_KEY='") + key + "'");
        if (value)
            exec(std::string("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('") + key + "', '" + value + "')");
    };
    struct Refused {
        const char* revision;
        const char* reason;
    } refused[] = {
        {nullptr, "Database schema version not found! Wrong database selected, or database corrupted."},
        {"0214009", "Database revision too old (214009)"},
        {"0100000", "Database revision too old (100000)"},
        {"0300001", "Incompatible database revision (300001)"},
        {"9999999", "Incompatible database revision (9999999)"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.revision ? c.revision : "none");
        set("dbschema", c.revision);
        set("dbschema_v3", nullptr);
        try {
            UpgradeDb::upgrade(*driver, *conn);
            ADD_FAILURE() << "upgraded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
        // Refused before anything was written, the patch level's row too.
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"), "<no row>");
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"),
            c.revision ? c.revision : "<no row>");
    }
    struct Former {
        const char* revision;
        const char* level;
    } former[] = {{"0219041", "30303"}, {"0219035", "30303"}, {"0219031", "30303"}, {"0219031", nullptr}};
    for (const Former& c : former) {
        SCOPED_TRACE(std::string(c.revision) + " " + (c.level ? c.level : "current"));
        set("dbschema", c.revision);
        set("dbschema_v3", c.level ? c.level : current.c_str());
        UpgradeDb::upgrade(*driver, *conn);
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"), "0219031");
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"), current);
        checkCurrentRevisionWithEveryTable();
    }
}

// A patch cut short after its first schema change (MariaDB has committed
// it by itself) runs again from its start at the next start and completes.
TEST_P(Schema, APatchCutShortResumesAtTheNextStart)
{
    make();
    for (const char* column : {"HC_STATUSMSG", "AC_STATUSMSG", "CJ_STATUSMSG"})
        raw((std::string("ALTER TABLE ") + (column[0] == 'H' ? "HOSTINGCONTRACTS" : column[0] == 'A' ? "ACCOUNTS" : "CRONJOBS") +
             " DROP COLUMN " + column)
                .c_str());
    exec("ALTER TABLE HOSTINGCONTRACTS ADD HC_STATUSMSG VARCHAR(255)");
    exec("UPDATE QUINTOVALE SET QV_VALUE='30309' WHERE QV_KEY='dbschema_v3'");
    UpgradeDb::upgrade(*driver, *conn);
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"),
        std::to_string(UpgradeDb::currentPatchLevel()));
    exec("UPDATE CRONJOBS SET CJ_STATUSMSG='x'");
    exec("UPDATE ACCOUNTS SET AC_STATUSMSG='x'");
}

// A patch that fails is rolled back and leaves the level of the one before
// it, with the reason on its way out; once the cause is gone the next start
// runs it again from its start.
TEST_P(Schema, AFailedPatchLeavesThePatchLevelBeforeIt)
{
    make();
    const bool sqlite = std::string(GetParam()) == "SQLite";
    exec("DROP TABLE CUSTOMLINKS");
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=6");
    exec("UPDATE QUINTOVALE SET QV_VALUE='30311' WHERE QV_KEY='dbschema_v3'");
    raw(sqlite ? "CREATE TRIGGER QV_REFUSE BEFORE INSERT ON CUSTOMERPERMISSIONS BEGIN SELECT RAISE(ABORT, "
                 "'refused by the test'); END"
               : "CREATE TRIGGER QV_REFUSE BEFORE INSERT ON CUSTOMERPERMISSIONS FOR EACH ROW SIGNAL SQLSTATE '45000' "
                 "SET MESSAGE_TEXT = 'refused by the test'");
    try {
        UpgradeDb::upgrade(*driver, *conn);
        ADD_FAILURE() << "upgraded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("refused by the test"), std::string::npos) << e.what();
    }
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"), "30311");
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=6"), 0u);
    raw("DROP TRIGGER QV_REFUSE");
    UpgradeDb::upgrade(*driver, *conn);
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"),
        std::to_string(UpgradeDb::currentPatchLevel()));
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=6 AND CP_CUSTOMERID=1"), 1u);
    checkCurrentRevisionWithEveryTable();
}

// A database at revision 2.19.3-1 that has had none of the patches: all of
// them run, 3.00.00 first, each repairing what it was written for, and the
// database ends equal to a new one.
TEST_P(Schema, APatchLevelOfNoneRunsEveryPatchAndRepairsTheRows)
{
    make();
    // What the patches make.
    exec("DROP TABLE TLSLOG");
    exec("DROP TABLE PREFERENCES_V3");
    for (const char* column : {"SSL_LASTARI", "SSL_RENEWALDATE", "SSL_WARNDATE1", "SSL_WARNDATE2"})
        raw((std::string("ALTER TABLE SSLCERTS DROP COLUMN ") + column).c_str());
    raw("ALTER TABLE APPS DROP COLUMN APP_DOCROOT");
    raw("ALTER TABLE TLSJOBS DROP COLUMN TJ_ARI");
    exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");

    // What they repair: mailboxes on the wrong host of their zone.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_LOG_FILTERV6) VALUES (60, 1, 'patches', 16)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (61, 'mx.test', 60, 1)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (62, 61, '')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (63, 61, 'mail')");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (66, 1)");
    for (const char* box : {"67, 'a', 'mail.mx.test'", "68, 'b', 'nohost.mx.test'", "69, 'c', 'mx.test'"})
        exec(std::string("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, "
                         "MB_SUBDOMAINID) VALUES (") + box + ", 66, 60, 62)");
    // IPv6 log filters stored four times too large.
    for (const char* plan : {"71, 4", "72, 8", "73, 64", "74, 9"})
        exec(std::string("INSERT INTO HOSTINGPLANS (HP_ID, HP_LOG_FILTERV6) VALUES (") + plan + ")");
    // Hosts naming certificates that are gone, or with no web configuration.
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_STATUS, SSL_FILENAME) VALUES (90, 'kept', 4, 'k.pem')");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_STATUS, SSL_FILENAME) VALUES (91, 'gone', 4, 'g.pem')");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS, SSL_VALIDFROM, SSL_VALIDTO) VALUES (92, 2, '2025-01-01 00:00:00', "
         "'2025-04-01 00:00:00')");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS, SSL_VALIDFROM, SSL_VALIDTO) VALUES (93, 2, '2025-01-01 00:00:00', "
         "'2025-01-08 00:00:00')");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS) VALUES (94, 2)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_SSL_CERTID, SD_SSL_WEBCONFIG) VALUES (64, 61, "
         "'web', 12345, 1)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_SSL_CERTID) VALUES (65, 61, 'plain', 92)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_SSL_CERTID, SD_SSL_WEBCONFIG) VALUES (66, 61, "
         "'tls', 90, 1)");
    // A customer number whose number an earlier pass missed.
    exec("UPDATE CUSTOMERS SET CUST_CID='AB-0042', CUST_CID_INT=NULL WHERE CUST_ID=1");
    // Plans whose groups lack the right they give; one with no group.
    exec("INSERT INTO PERMISSIONGROUPS (PG_ID, PG_CUSTOMERID, PG_NAME) VALUES (80, 1, 'ftp')");
    exec("INSERT INTO PERMISSIONGROUPS (PG_ID, PG_CUSTOMERID, PG_NAME) VALUES (81, 1, 'reseller')");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_FTPACCOUNTS, HP_PERMISSIONGROUPID) VALUES (75, 'ftp', 3, 80)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_MAXCUSTOMERS, HP_PERMISSIONGROUPID) VALUES (76, 'resell', 5, "
         "81)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_FTPACCOUNTS, HP_PERMISSIONGROUPID) VALUES (77, 'none', 3, 0)");
    // Customer databases that have tables but a wrong state.
    exec("INSERT INTO DBS (DB_ID, DB_NAME, DB_STATUS, DB_STAT_TABLES, DB_STAT_SIZE) VALUES (82, 'full', 2, 3, 0)");
    exec("INSERT INTO DBS (DB_ID, DB_NAME, DB_STATUS, DB_STAT_TABLES, DB_STAT_SIZE) VALUES (83, 'empty', 2, 0, 0)");
    // A reseller's contracts below one that names its servers.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, "
         "HC_SERVERID, HC_MAILSERVERID) VALUES (100, 1, 'top', 100, 1, 6, 1, 1)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT) VALUES "
         "(101, 1, 'mid', 100, 2, 5)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT) VALUES "
         "(102, 1, 'low', 100, 3, 4)");
    exec("INSERT INTO CRONJOBS (CJ_CONTRACTID, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, CJ_STATUS) "
         "VALUES (60, '*', '*', '*', '*', '*', 1)");

    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    checkCurrentRevisionWithEveryTable();

    EXPECT_EQ(text("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=67"), "63");
    EXPECT_EQ(text("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=68"), "62") << "no such host: left";
    EXPECT_EQ(text("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=69"), "62");
    EXPECT_EQ(text("SELECT HP_LOG_FILTERV6 FROM HOSTINGPLANS WHERE HP_ID=71"), "4");
    EXPECT_EQ(text("SELECT HP_LOG_FILTERV6 FROM HOSTINGPLANS WHERE HP_ID=72"), "2");
    EXPECT_EQ(text("SELECT HP_LOG_FILTERV6 FROM HOSTINGPLANS WHERE HP_ID=73"), "16");
    EXPECT_EQ(text("SELECT HP_LOG_FILTERV6 FROM HOSTINGPLANS WHERE HP_ID=74"), "2");
    EXPECT_EQ(text("SELECT HC_LOG_FILTERV6 FROM HOSTINGCONTRACTS WHERE HC_ID=60"), "4");
    EXPECT_EQ(text("SELECT COALESCE(SD_SSL_CERTID, 0) || ':' || COALESCE(SD_SSL_WEBCONFIG, 9) FROM SUBDOMAINS WHERE "
                   "SD_ID=64"),
        "0:9");
    EXPECT_EQ(text("SELECT COALESCE(SD_SSL_CERTID, 0) FROM SUBDOMAINS WHERE SD_ID=65"), "0");
    EXPECT_EQ(text("SELECT SD_SSL_CERTID FROM SUBDOMAINS WHERE SD_ID=66"), "90");
    EXPECT_EQ(text("SELECT CUST_CID_INT FROM CUSTOMERS WHERE CUST_ID=1"), "42");
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS WHERE GP_GROUPID=80 AND GP_MODULEID=2 AND "
                     "GP_PERMISSIONID=5"),
        1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS WHERE GP_GROUPID=81 AND GP_MODULEID=2 AND "
                     "GP_PERMISSIONID=1"),
        1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS WHERE GP_GROUPID=0"), 0u);
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_ID=82"), "1");
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_ID=83"), "2");
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=90"), 1u) << "still used";
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=91"), 0u);
    EXPECT_EQ(text("SELECT SSL_RENEWALDATE || ' ' || SSL_WARNDATE1 || ' ' || SSL_WARNDATE2 FROM SSLCERTS WHERE "
                   "SSL_ID=92"),
        "2025-03-02 00:00:00 2025-03-18 00:00:00 2025-03-25 00:00:00");
    EXPECT_EQ(text("SELECT SSL_RENEWALDATE || ' ' || SSL_WARNDATE1 || ' ' || SSL_WARNDATE2 FROM SSLCERTS WHERE "
                   "SSL_ID=93"),
        "2025-01-05 00:00:00 2025-01-08 00:00:00 2025-01-08 00:00:00");
    EXPECT_EQ(text("SELECT SSL_RENEWALDATE FROM SSLCERTS WHERE SSL_ID=94"), "<null>");
    for (const char* contract : {"101", "102"})
        EXPECT_EQ(text((std::string("SELECT HC_SERVERID || ':' || HC_MAILSERVERID || ':' || COALESCE(HC_DBSERVERID, "
                                    "0) FROM HOSTINGCONTRACTS WHERE HC_ID=") +
                        contract)
                           .c_str()),
            "1:1:0")
            << contract;
    EXPECT_EQ(text("SELECT CJ_STATUS FROM CRONJOBS WHERE CJ_CONTRACTID=60"), "4");
}

QV_ON_BOTH_BACKENDS(Schema);


// A failing statement leaves an empty database on both, although MariaDB
// commits every table it makes.
TEST_P(Schema, FailureLeavesTheDatabaseEmpty)
{
    EXPECT_THROW(DbSchema::create(*driver, *conn,
                                  "CREATE TABLE A (\n    A_ID INTEGER UNSIGNED PRIMARY KEY NOT NULL\n);\n"
                                  "CREATE TABLE B (\n    B_A INTEGER UNSIGNED NOT NULL,\n    FOREIGN KEY (B_A) "
                                  "REFERENCES A (A_ID) ON DELETE CASCADE\n);\n"
                                  "CREATE INDEX B_A_IDX ON B (B_A);\n"
                                  "INSERT INTO A (A_ID) VALUES (1);\n"
                                  "INSERT INTO NO_SUCH_TABLE (X) VALUES (1);\n"),
                 DB::DBException);
    EXPECT_TRUE(DbSchema::tables(*driver, *conn).empty());
    // The refused database is left as it was.
    exec("CREATE TABLE KEEP (K_ID INTEGER)");
    EXPECT_THROW(DbSchema::create(*driver, *conn), std::runtime_error);
}

// The tests' own copy of a new panel database on MariaDB (PanelSchema.h) is
// what the product makes: every table as defined, with its keys, references
// and next ids, every row, and secrets of its own. A copy that lost a
// foreign key or a row would let every test on it pass against a weaker
// database than the panel's.
TEST(SchemaTestCopy, EqualsANewDatabaseOnMariaDB)
{
    DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
    driver.threadInit();
    mariadbtest::TestDatabase made, copied, second;
    const mariadbtest::Server& server = mariadbtest::server();
    auto connect = [&](const mariadbtest::TestDatabase& db) {
        return std::unique_ptr<DB::Connection>(driver.connect(nullptr, db.name.c_str(), server.user.c_str(),
                                                              server.password.c_str(),
                                                              mariadbtest::TestDatabase::socketOptions().c_str()));
    };
    DbSchema::create(driver, *connect(made));
    {
        auto c = connect(copied);
        panelschema::create(driver, *c);
        EXPECT_THROW(panelschema::create(driver, *c), std::runtime_error);
    }
    // A second copy in the same program comes from the definitions read once.
    panelschema::create(driver, *connect(second));

    mariadbtest::RawConnection raw;
    auto tablesOf = [&](const std::string& db) {
        return raw.rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                        "' ORDER BY TABLE_NAME");
    };
    const auto tables = tablesOf(made.name);
    ASSERT_EQ(tables.size(), schemaTables().size());
    EXPECT_EQ(tablesOf(copied.name), tables);
    EXPECT_EQ(tablesOf(second.name), tables);
    // The secrets are compared apart: they must differ.
    const std::map<std::string, std::pair<std::string, std::string>> secretColumns = {
        {"CUSTOMERS", {"CUST_CRYPTOSALT", ""}}, {"USERS", {"U_RANDOM", ""}}, {"QUINTOVALE", {"", "QV_KEY <> 'idsalt'"}}};
    for (const auto& row : tables) {
        const std::string& table = row[0];
        const std::string definition = raw.rows("SHOW CREATE TABLE " + made.name + "." + table)[0][1];
        EXPECT_EQ(raw.rows("SHOW CREATE TABLE " + copied.name + "." + table)[0][1], definition) << table;
        EXPECT_EQ(raw.rows("SHOW CREATE TABLE " + second.name + "." + table)[0][1], definition) << table;

        std::string columns, order;
        auto secret = secretColumns.find(table);
        int n = 0;
        for (const auto& c : raw.rows("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                                      made.name + "' AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION")) {
            if (secret != secretColumns.end() && c[0] == secret->second.first)
                continue;
            const std::string comma = n++ ? ", " : "";
            columns += comma + c[0];
            order += comma + std::to_string(n);
        }
        const std::string where =
            secret != secretColumns.end() && !secret->second.second.empty() ? " WHERE " + secret->second.second : "";
        auto rowsOf = [&](const std::string& db) {
            return raw.rows("SELECT " + columns + " FROM " + db + "." + table + where + " ORDER BY " + order);
        };
        EXPECT_EQ(rowsOf(copied.name), rowsOf(made.name)) << table;
    }
    EXPECT_GT(std::stoul(raw.value("SELECT COUNT(*) FROM " + copied.name + ".TIMEZONES")), 300u);

    std::set<std::string> seen;
    for (const auto* db : {&made, &copied, &second}) {
        const std::string& d = db->name;
        const std::string value =
            raw.value("SELECT CONCAT(CUST_CRYPTOSALT, ' ', U_RANDOM, ' ', QV_VALUE) FROM " + d + ".CUSTOMERS, " + d +
                      ".USERS, " + d + ".QUINTOVALE WHERE CUST_ID = 1 AND U_ID = 1 AND QV_KEY = 'idsalt'");
        EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9]{8} [A-Za-z0-9]{32} [A-Za-z0-9]{14}"))) << value;
        for (size_t from = 0, to; from < value.size(); from = to + 1) {
            to = std::min(value.find(' ', from), value.size());
            EXPECT_TRUE(seen.insert(value.substr(from, to - from)).second) << db->name << ": " << value;
        }
    }
    driver.threadCleanup();
}

// Secrets of one installation are not those of another.
TEST(SchemaSecrets, EveryInstallationDrawsItsOwn)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        dbbackend::SqliteBackend backend;
        DB::Driver driver(backend.driverName(), QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(backend.connect(driver));
        DbSchema::create(driver, *conn);
        auto s = conn->prepare("SELECT CUST_CRYPTOSALT, U_RANDOM FROM CUSTOMERS, USERS WHERE CUST_ID=1 AND U_ID=1");
        s->execute();
        DB::Row* row = s->fetchRow();
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(seen.insert(row->string("CUST_CRYPTOSALT")).second);
        EXPECT_TRUE(seen.insert(row->string("U_RANDOM")).second);
    }
}

} // namespace
