// The steps 2.16.0-0 to 2.16-34 on SQLite and on the private MariaDB
// server: a database of revision 2.15.1-3, made from a new one by putting
// back what these and the later steps change, with small rows each data
// migration must carry, repair or remove, is brought to the current schema.

#include "SchemaTestSupport.h"
#include "TestSupport.h"
#include "server/Process/SchemaRepairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace upgradesteps2016a_test {

class UpgradeSteps2016a : public UpgradeStepsDb {
protected:
    bool hasColumn(const char* table, const char* column)
    {
        const auto columns = DbSchema::columns(*driver, *conn, table);
        return std::find(columns.begin(), columns.end(), column) != columns.end();
    }
    std::string at(const std::string& sql) { return text(sql.c_str()); }
    // The first column of every row, joined by commas.
    std::string all(const std::string& sql)
    {
        auto st = conn->prepare(sql.c_str());
        st->execute();
        std::string out;
        while (DB::Row* row = st->fetchRow()) {
            const char* v = row->string((unsigned short)0);
            out += (out.empty() ? "" : ",") + std::string(v ? v : "<null>");
        }
        return out;
    }

    // A new database put back to revision 0215013 (2.15.1-3), without a
    // patch level, with the rows of this range.
    void makeAtTheRevisionBeforeTheRange()
    {
        newDatabaseAt(215013);
        addRows();
        foreignKeys(true);
    }

    // The rows the steps carry, repair or remove. Contract 60 of customer
    // 1 with domain 61, host 62 and database 50; ids from 990 up name rows
    // that are gone.
    void addRows()
    {
        for (const char* sql : {
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID) VALUES (60, 'web60', 1)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID) VALUES (61, 'web61', 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (61, 'site.test', 60)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (62, 61, 'www')",
                 "INSERT INTO DBS (DB_ID, DB_CONTRACTID, DB_NAME) VALUES (50, 60, 'db50')",
                 "INSERT INTO DBS (DB_ID, DB_CONTRACTID, DB_NAME) VALUES (51, 61, 'db51')",
                 // 2.16.0-0
                 "INSERT INTO DNSSEC (DS_ID, DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, "
                 "DS_CREATED, DS_PUBLISH, DS_REVOKE) VALUES (7, 61, 4711, 257, 3, 13, 'a2V5', 256, '2025-01-01 "
                 "00:00:00', '2025-01-02 00:00:00', '2025-06-01 00:00:00')",
                 // 2.16.0-1 and 2.16.0-6: server rights on contracts (type
                 // 1) become rights on servers; other types and modules stay.
                 "INSERT INTO USERPERMISSIONS (UP_ID, UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                 "UP_OBJECTID) VALUES (101, 1, 3, 1, 1, 60)",
                 "INSERT INTO USERPERMISSIONS (UP_ID, UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                 "UP_OBJECTID) VALUES (102, 1, 3, 1, 5, 60)",
                 "INSERT INTO USERPERMISSIONS (UP_ID, UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                 "UP_OBJECTID) VALUES (103, 1, 2, 1, 1, 60)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_ID, CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID) VALUES (111, 1, 3, 2, 1, 1)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_ID, CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID) VALUES (112, 1, 2, 2, 1, 1)",
                 // 2.16.2-2: Let's Encrypt first and free; another provider
                 // keeps its order.
                 "INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_PRIO, SP_FREE_DV) VALUES (81, 'le', "
                 "'ssl-letsencrypt', 50, 0)",
                 "INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_PRIO, SP_FREE_DV) VALUES (82, 'other', "
                 "'ssl-other', 50, 0)",
                 // 2.16.2-5 and 2.16.2-7
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID) VALUES (40, 1)",
                 "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (92, 'site', 1)",
                 // 2.16.2-6: a job never started; one of a gone backup, one
                 // of a gone contract; one with an empty removal mark; one
                 // without backup and contract.
                 "INSERT INTO BACKUPS (B_ID) VALUES (20)",
                 "INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS) VALUES (1, 20, 60, 1, "
                 "0)",
                 "INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS, BJ_DELETE, "
                 "BJ_MESSAGE, BJ_DATASIZE) VALUES (2, 20, 60, 1, 2, NULL, 'done', 5000000000)",
                 "INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS) VALUES (3, 990, 60, "
                 "1, 2)",
                 "INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS) VALUES (4, 20, 990, "
                 "1, 2)",
                 "INSERT INTO BACKUPJOBS (BJ_ID, BJ_TYPE, BJ_STATUS, BJ_DELETE) VALUES (5, 2, 1, 1)",
                 "INSERT INTO RESTOREJOBS (RJ_ID, RJ_BACKUPJOBID) VALUES (1, 2)",
                 // 2.16.2-8: protected paths and users of contract 60 and of
                 // a gone one, and the pairs between them.
                 "INSERT INTO PWUSERS (PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD) VALUES (1, 60, 'kept', 'x')",
                 "INSERT INTO PWUSERS (PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD) VALUES (2, 990, 'gone', 'x')",
                 "INSERT INTO PWPATHS (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (1, 60, '/private', 'Private')",
                 "INSERT INTO PWPATHS (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (2, 990, '/gone', 'Gone')",
                 "INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (1, 1)",
                 "INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (1, 2)",
                 "INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (2, 1)",
                 // PHP: a template of a gone customer takes its variables
                 // and their values along; a value of a gone contract goes.
                 "INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (20, 1, 'own')",
                 "INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (21, 990, 'gone')",
                 "INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_DEF_INT) VALUES (30, 20, "
                 "'memory_limit', 2, 256)",
                 "INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE) VALUES (31, 21, 'gone', 2)",
                 "INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE) VALUES (32, 991, 'gone', 2)",
                 "INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_INT) VALUES (30, 60, 512)",
                 "INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_INT) VALUES (31, 60, 1)",
                 "INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_INT) VALUES (30, 990, 1)",
                 // The catalogue and the installations.
                 "INSERT INTO APPREPOSOURCE (AS_ID, AS_URL) VALUES (7, 'https://apps.test/')",
                 "INSERT INTO APPREPO (AR_ID, AR_REPOSOURCE, AR_REV, AR_NAME, AR_ICON) VALUES (40, 7, 3, 'blog', "
                 "'blog.png')",
                 "INSERT INTO APPVERSIONS (AV_ID, AV_REV, AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_INST_NAME, "
                 "AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE) VALUES (1, 3, 40, '6.1', 6, 'blog', 'sha', 1, "
                 "'2024-01-01 00:00:00')",
                 "INSERT INTO APPVERSIONS (AV_ID, AV_REV, AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_INST_NAME, "
                 "AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE) VALUES (2, 3, 992, '1.0', 1, 'gone', 'sha', 1, "
                 "'2024-01-01 00:00:00')",
                 "INSERT INTO APPTEXTS (AT_ID, AT_REV, AT_APPID, AT_LANG, AT_TITLE) VALUES (1, 3, 40, 'de', 'Blog')",
                 "INSERT INTO APPTEXTS (AT_ID, AT_REV, AT_APPID, AT_LANG, AT_TITLE) VALUES (2, 3, 992, 'de', 'Weg')",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_SUBDOMAINID, APP_APPID, APP_PATH, APP_DBID) "
                 "VALUES (1, 60, 'own', 62, 40, '/blog', 50)",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_SUBDOMAINID, APP_APPID, APP_DBID) VALUES (2, "
                 "60, 'foreigndb', 62, 40, 51)",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_SUBDOMAINID, APP_APPID, APP_DBID) VALUES (3, "
                 "60, 'gonehost', 993, 40, 50)",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID, APP_DBID) VALUES (4, 60, 'gonedb', "
                 "40, "
                 "993)",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID) VALUES (5, 990, 'gonecontract', 40)",
                 "INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID) VALUES (6, 60, 'goneentry', 992)",
                 // 2.16-30: the variables of a removed installation go.
                 "INSERT INTO APPVARS (AVA_APPID, AVA_KEY, AVA_TYPE, AVA_VALUE) VALUES (1, 'title', 0, 'Mine')",
                 "INSERT INTO APPVARS (AVA_APPID, AVA_KEY, AVA_TYPE, AVA_VALUE) VALUES (5, 'title', 0, 'Gone')",
                 "INSERT INTO APPVARS (AVA_APPID, AVA_KEY, AVA_TYPE, AVA_VALUE) VALUES (994, 'title', 0, 'Gone')",
                 // 2.16.2-9: no server module; the preferences of a gone
                 // user; a customer's own template.
                 "DELETE FROM MODULES WHERE MOD_NAME='mod_server'",
                 "INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_VALUE) VALUES (1, 1, 4, 'de')",
                 "INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_VALUE) VALUES (995, 1, 4, "
                 "'x')",
                 "INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_VALUE) VALUES (995, 1, 5, "
                 "'y')",
                 "INSERT INTO CUSTMAILTEMPLATES (CMT_CUSTOMERID, CMT_TEMPLATEID, CMT_LANGUAGE, CMT_ENABLED, "
                 "CMT_SUBJECT, CMT_MESSAGE) SELECT 1, MT_ID, 'de', 1, 'Zugang', 'Hallo' FROM MAILTEMPLATES WHERE "
                 "MT_NAME='LOGININFORMATION'",
                 // 2.16-32: the account of a gone host goes with its log;
                 // the other host's stays.
                 "INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (62, 'home', 'pw', 60)",
                 "INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (996, 'gone', 'pw', "
                 "60)",
                 "INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_NEWIP) VALUES (62, '2025-01-01 00:00:00', '192.0.2.1')",
                 "INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_NEWIP) VALUES (996, '2025-01-01 00:00:00', "
                 "'192.0.2.2')",
                 "INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_NEWIP) VALUES (996, '2025-01-02 00:00:00', "
                 "'192.0.2.3')",
                 // 2.16-33: files of a gone certificate and of a gone server
                 // go; those without either reference stay.
                 "INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
                 "SFA_SERVERID) VALUES (92, 'kept', 'f1', '/p', 'c', '2025-01-01 00:00:00', 1)",
                 "INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
                 "SFA_SERVERID) VALUES (NULL, 'unbound', 'f2', '/p', 'c', '2025-01-01 00:00:00', NULL)",
                 "INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
                 "SFA_SERVERID) VALUES (997, 'gonecert', 'f3', '/p', 'c', '2025-01-01 00:00:00', 1)",
                 "INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
                 "SFA_SERVERID) VALUES (NULL, 'goneserver', 'f4', '/p', 'c', '2025-01-01 00:00:00', 998)",
                 "INSERT INTO SSLFILEAUTH (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
                 "SFA_SERVERID) VALUES (92, 'goneserver2', 'f5', '/p', 'c', '2025-01-01 00:00:00', 998)",
             })
            exec(sql);
        struct Product {
            uint32_t id;
            const char *name, *ca, *code, *key;
        } products[] = {{41, "Let's Encrypt", "Let's Encrypt", nullptr, nullptr},
                        {42, "Let's Encrypt (staging)", "Let's Encrypt", "lets-encrypt-staging", "rsa-2048"},
                        {43, "Let's Encrypt", "Other CA", "resold", nullptr}};
        for (const Product& p : products) {
            auto st = conn->prepare("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_NAME, SPR_CA, SPR_CODE, SPR_KEY_DEFAULT, "
                                    "SPR_SAN, SPR_FREE, SPR_ACCOUNTID) VALUES (:1, :2, :3, :4, :5, 0, 0, 40)");
            st->bindUInt32(&p.id);
            st->bindString(p.name);
            st->bindString(p.ca);
            st->bindString(p.code);
            st->bindString(p.key);
            st->execute();
        }
    }

    void upgrade() { UpgradeDb::upgrade(*driver, *conn, schemaRepairs()); }

    static std::vector<std::string> linesStarting(const testsupport::CaptureChannel& log, const char* start)
    {
        std::vector<std::string> lines;
        for (const auto& [level, line] : log.got)
            if (line.rfind(start, 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_P(UpgradeSteps2016a, TheRangeBringsRevision2151ToTheCurrentSchemaWithItsRows)
{
    makeAtTheRevisionBeforeTheRange();
    testsupport::CaptureChannel log(Log::INFO);
    upgrade();
    checkCurrentRevisionWithEveryTable();

    // Each step names the revision the database had when it began; the
    // next built step after the range starts from its last.
    const auto steps = linesStarting(log, "Upgrading database schema");
    const std::vector<std::string> range = {
        "Upgrading database schema (r215013 -> 2.16.0-0)", "Upgrading database schema (r216000 -> 2.16.0-1)",
        "Upgrading database schema (r216001 -> 2.16.0-2)", "Upgrading database schema (r216002 -> 2.16.0-3)",
        "Upgrading database schema (r216003 -> 2.16.0-4)", "Upgrading database schema (r216004 -> 2.16.0-5)",
        "Upgrading database schema (r216005 -> 2.16.0-6)", "Upgrading database schema (r216006 -> 2.16.2-0)",
        "Upgrading database schema (r216020 -> 2.16.2-1)", "Upgrading database schema (r216021 -> 2.16.2-2)",
        "Upgrading database schema (r216022 -> 2.16.2-3)", "Upgrading database schema (r216023 -> 2.16.2-4)",
        "Upgrading database schema (r216024 -> 2.16.2-5)", "Upgrading database schema (r216025 -> 2.16.2-6)",
        "Upgrading database schema (r216026 -> 2.16.2-7)", "Upgrading database schema (r216027 -> 2.16.2-8)",
        "Upgrading database schema (r216028 -> 2.16.2-9)", "Upgrading database schema (r216029 -> 2.16-30)",
        "Upgrading database schema (r216030 -> 2.16-31)",  "Upgrading database schema (r216031 -> 2.16-32)",
        "Upgrading database schema (r216032 -> 2.16-33)",  "Upgrading database schema (r216033 -> 2.16-34)",
    };
    ASSERT_GT(steps.size(), range.size());
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + range.size()), range);
    EXPECT_EQ(steps[range.size()].rfind("Upgrading database schema (r216034 -> ", 0), 0u) << steps[range.size()];
    // The rebuilt tables announced in their order.
    const auto migrating = linesStarting(log, " - migrating ");
    const std::vector<std::string> tables = {
        " - migrating DNSSEC",        " - migrating PWUSERS",
        " - migrating PWPATHS",       " - migrating PWPATHUSERS",
        " - migrating PHPTEMPLATES",  " - migrating PHPVARS",
        " - migrating PHPSETTINGS",   " - migrating APPREPOSOURCE",
        " - migrating APPREPO",       " - migrating APPVERSIONS",
        " - migrating APPTEXTS",      " - migrating APPS",
        " - migrating MODULES",       " - migrating PREFERENCES",
        " - migrating MAILTEMPLATES", " - migrating CUSTMAILTEMPLATES",
        " - migrating APPVARS",       " - migrating DYNAMICDNS",
        " - migrating SSLFILEAUTH",
    };
    ASSERT_GE(migrating.size(), tables.size());
    EXPECT_EQ(std::vector<std::string>(migrating.begin(), migrating.begin() + tables.size()), tables);

    // 2.16.0-0: the key carried whole, and bound to its zone.
    EXPECT_EQ(at("SELECT DS_TAG || ':' || DS_FLAGS || ':' || DS_KEY || ':' || DS_SIZE || ':' || DS_PUBLISH || ':' || "
                 "DS_REVOKE || ':' || COALESCE(DS_ACTIVATE, 'none') FROM DNSSEC WHERE DS_ID=7"),
              "4711:257:a2V5:256:2025-01-02 00:00:00:2025-06-01 00:00:00:none");
    EXPECT_THROW(exec("INSERT INTO DNSSEC (DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, "
                      "DS_CREATED) VALUES (999, 1, 256, 3, 13, 'k', 256, '2025-01-01 00:00:00')"),
                 DB::DBException);

    // 2.16.0-1 and 2.16.0-6
    EXPECT_EQ(all("SELECT UP_OBJECTTYPE FROM USERPERMISSIONS WHERE UP_ID IN (101, 102, 103) ORDER BY UP_ID"), "2,5,1");
    EXPECT_EQ(all("SELECT CP_OBJECTTYPE FROM CUSTOMERPERMISSIONS WHERE CP_ID IN (111, 112) ORDER BY CP_ID"), "2,1");

    // 2.16.2-1: the spool's recipients belong to their mail.
    exec("INSERT INTO MAILS (M_ID, M_CUSTOMERID, M_CREATED, M_MESSAGE, M_STATUS) VALUES (1, 1, '2025-01-01 00:00:00', "
         "'m', 0)");
    exec("INSERT INTO MAILS_TO (MT_MAILID, MT_TO) VALUES (1, 'a@site.test')");
    EXPECT_THROW(exec("INSERT INTO MAILS_TO (MT_MAILID, MT_TO) VALUES (999, 'b@site.test')"), DB::DBException);
    exec("DELETE FROM MAILS WHERE M_ID=1");
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILS_TO"), 0u);

    // 2.16.2-2: only the Let's Encrypt provider moved first and free; one
    // name per provider.
    EXPECT_EQ(at("SELECT SP_PRIO || ':' || SP_FREE_DV FROM SSLPROVIDERS WHERE SP_ID=81"), "10:1");
    EXPECT_EQ(at("SELECT SP_PRIO || ':' || SP_FREE_DV FROM SSLPROVIDERS WHERE SP_ID=82"), "50:0");
    EXPECT_THROW(exec("INSERT INTO SSLPROVIDERS (SP_NAME) VALUES ('le')"), DB::DBException);

    // 2.16.2-5 and 2.16.2-7: the product found by name and authority gets
    // its code and its names; both Let's Encrypt codes are free with an EC
    // key. (2.18.4-2 gives the resold one no code: it has one.)
    struct Product {
        const char* id;
        const char* row;
    } products[] = {{"41", "lets-encrypt:50:1:ec-secp384r1"},
                    {"42", "lets-encrypt-staging:0:1:ec-secp384r1"},
                    {"43", "resold:0:0:none"}};
    for (const Product& p : products)
        EXPECT_EQ(at(std::string("SELECT SPR_CODE || ':' || SPR_SAN || ':' || SPR_FREE || ':' || "
                                 "COALESCE(SPR_KEY_DEFAULT, 'none') FROM SSLPRODUCTS WHERE SPR_ID=")
                     + p.id),
                  p.row)
            << p.id;

    // 2.16.2-6: the jobs that ran and whose backup and contract are there,
    // an empty removal mark as "not marked", the new references empty and
    // held.
    EXPECT_EQ(all("SELECT BJ_ID FROM BACKUPJOBS ORDER BY BJ_ID"), "2,5");
    EXPECT_EQ(at("SELECT BJ_DELETE || ':' || BJ_MESSAGE || ':' || BJ_DATASIZE || ':' || COALESCE(BJ_OBJECTID, 0) || "
                 "':' || COALESCE(BJ_PLANID, 0) || ':' || COALESCE(BJ_STORAGEID, 0) FROM BACKUPJOBS WHERE BJ_ID=2"),
              "0:done:5000000000:0:0:0");
    EXPECT_EQ(at("SELECT BJ_DELETE FROM BACKUPJOBS WHERE BJ_ID=5"), "1");
    EXPECT_THROW(exec("UPDATE BACKUPJOBS SET BJ_STORAGEID=999 WHERE BJ_ID=2"), DB::DBException);
    EXPECT_THROW(exec("UPDATE BACKUPJOBS SET BJ_PLANID=999 WHERE BJ_ID=2"), DB::DBException);
    EXPECT_THROW(exec("UPDATE BACKUPJOBS SET BJ_CONTRACTID=999 WHERE BJ_ID=2"), DB::DBException);
    EXPECT_THROW(exec("UPDATE BACKUPJOBS SET BJ_BACKUPID=999 WHERE BJ_ID=2"), DB::DBException);

    // 2.16.2-8: what a gone contract, customer, template, path, user or
    // catalogue entry held is removed; the rest carried.
    EXPECT_EQ(all("SELECT PU_LOGIN FROM PWUSERS"), "kept");
    EXPECT_EQ(all("SELECT PP_PATH FROM PWPATHS"), "/private");
    EXPECT_EQ(all("SELECT PPU_PATHID || '-' || PPU_USERID FROM PWPATHUSERS"), "1-1");
    EXPECT_EQ(number("SELECT COUNT(*) FROM PHPTEMPLATES WHERE PT_ID IN (20, 21)"), 1u);
    EXPECT_EQ(all("SELECT PV_ID || ':' || PV_TEMPLATEID FROM PHPVARS WHERE PV_ID IN (30, 31, 32)"), "30:20");
    EXPECT_EQ(all("SELECT PS_PVID || '-' || PS_CONTRACTID || '-' || PS_INT FROM PHPSETTINGS WHERE "
                  "PS_PVID IN (30, 31)"),
              "30-60-512");
    EXPECT_EQ(at("SELECT AS_URL FROM APPREPOSOURCE WHERE AS_ID=7"), "https://apps.test/");
    EXPECT_EQ(all("SELECT AV_ID FROM APPVERSIONS"), "1");
    EXPECT_EQ(all("SELECT AT_TITLE FROM APPTEXTS"), "Blog");
    // An installation keeps its own database and host; loses a database of
    // another contract, a gone database and a gone host.
    struct App {
        const char* id;
        const char* row;
    } apps[] = {{"1", "own:/blog:62:50"}, {"2", "foreigndb:-:62:0"}, {"3", "gonehost:-:0:50"}, {"4", "gonedb:-:0:0"}};
    for (const App& a : apps)
        EXPECT_EQ(at(std::string("SELECT APP_NAME || ':' || COALESCE(APP_PATH, '-') || ':' || "
                                 "COALESCE(APP_SUBDOMAINID, 0) || ':' || COALESCE(APP_DBID, 0) FROM APPS WHERE APP_ID=")
                     + a.id),
                  a.row)
            << a.id;
    EXPECT_EQ(number("SELECT COUNT(*) FROM APPS"), 4u);
    exec("DELETE FROM PWUSERS WHERE PU_ID=1");
    EXPECT_EQ(number("SELECT COUNT(*) FROM PWPATHUSERS"), 0u) << "cascaded from the rebuilt users";
    exec("DELETE FROM DBS WHERE DB_ID=50");
    EXPECT_EQ(at("SELECT COALESCE(APP_DBID, 0) FROM APPS WHERE APP_ID=1"), "0")
        << "let go by the rebuilt installations";

    // 2.16-30: the variables of the installation that stays.
    EXPECT_EQ(all("SELECT AVA_APPID || ':' || AVA_VALUE FROM APPVARS"), "1:Mine");
    exec("DELETE FROM APPS WHERE APP_ID=1");
    EXPECT_EQ(number("SELECT COUNT(*) FROM APPVARS"), 0u);

    // 2.16.2-9: the server module made again; a gone user's preferences
    // removed; one preference per user, module and key.
    EXPECT_EQ(at("SELECT MOD_NAME FROM MODULES WHERE MOD_ID=3"), "mod_server");
    EXPECT_EQ(all("SELECT PREF_USERID || ':' || PREF_VALUE FROM PREFERENCES"), "1:de");
    EXPECT_THROW(exec("INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID) VALUES (1, 1, 4)"),
                 DB::DBException);
    EXPECT_THROW(exec("INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID) VALUES (1, 99, 9)"),
                 DB::DBException);
    EXPECT_EQ(at("SELECT CMT_SUBJECT || ':' || CMT_ENABLED FROM CUSTMAILTEMPLATES WHERE CMT_LANGUAGE='de'"),
              "Zugang:1");
    EXPECT_THROW(exec("INSERT INTO MAILTEMPLATES (MT_NAME, MT_TITLE, MT_DESCRIPTION, MT_SUBJECT, MT_MESSAGE) VALUES "
                      "('SSLEXPIRY', 't', 'd', 's', 'm')"),
                 DB::DBException);

    // 2.16-31 and 2.16-32: certificate jobs of their certificate; the
    // dynamic DNS account of the host that is there, with its log.
    exec("INSERT INTO TLSJOBS (TJ_SSLID, TJ_REQUESTED, TJ_PROCESSING) VALUES (92, '2025-01-01 00:00:00', '2025-01-01 "
         "00:01:00')");
    EXPECT_THROW(exec("INSERT INTO TLSJOBS (TJ_SSLID, TJ_REQUESTED) VALUES (999, '2025-01-01 00:00:00')"),
                 DB::DBException);
    EXPECT_EQ(all("SELECT DD_SUBDOMAINID || ':' || DD_LOGIN FROM DYNAMICDNS"), "62:home");
    EXPECT_EQ(all("SELECT DL_NEWIP FROM DDLOG"), "192.0.2.1");

    // 2.16-33
    EXPECT_EQ(all("SELECT SFA_NAME FROM SSLFILEAUTH ORDER BY SFA_NAME"), "kept,unbound");
    exec("DELETE FROM SSLCERTS WHERE SSL_ID=92");
    EXPECT_EQ(at("SELECT COALESCE(SFA_SSLID, 0) FROM SSLFILEAUTH WHERE SFA_NAME='kept'"), "0");

    // 2.16-34: the former restore jobs are not kept; the new ones belong to
    // their job.
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESTOREJOBS"), 0u);
    exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_USERID, RJ_TYPE, RJ_CREATED) VALUES (5, 1, 1, '2025-01-01 "
         "00:00:00')");
    EXPECT_THROW(exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED) VALUES (999, 1, '2025-01-01 "
                      "00:00:00')"),
                 DB::DBException);
    exec("DELETE FROM BACKUPJOBS WHERE BJ_ID=5");
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESTOREJOBS"), 0u);
}

// A step with foreign keys off whose rows its new unique index refuses
// fails: rolled back and logged, the revision stays at the step before it
// and foreign keys are enforced again; once the rows are mended, the next
// start resumes there without a second server module.
TEST_P(UpgradeSteps2016a, AFailedStepLeavesTheRevisionBeforeIt)
{
    makeAtTheRevisionBeforeTheRange();
    exec("INSERT INTO MAILTEMPLATES (MT_ID, MT_NAME, MT_TITLE, MT_DESCRIPTION, MT_SUBJECT, MT_MESSAGE) VALUES (90, "
         "'SSLEXPIRY', 'again', 'd', 's', 'm')");
    testsupport::CaptureChannel log(Log::INFO);
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0216028");
    bool logged = false;
    for (const auto& [level, line] : log.got)
        logged |= level == Log::ERR
            && line.rfind("Database upgrade step 2.16.2-9 failed, the database stays at revision 0216028: ", 0) == 0;
    EXPECT_TRUE(logged);
    ASSERT_FALSE(linesStarting(log, "Upgrading database schema").empty());
    EXPECT_EQ(linesStarting(log, "Upgrading database schema").back(),
              "Upgrading database schema (r216028 -> 2.16.2-9)");
    if (sqlite()) {
        // Rolled back whole: no server module, the preferences untouched.
        EXPECT_EQ(number("SELECT COUNT(*) FROM MODULES WHERE MOD_NAME='mod_server'"), 0u);
        EXPECT_EQ(number("SELECT COUNT(*) FROM PREFERENCES"), 3u);
    }
    // The steps before it committed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM APPS"), 4u);
    // Foreign keys enforced again on the connection.
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME) VALUES (77, 'nouser')"), DB::DBException);

    exec("DELETE FROM MAILTEMPLATES WHERE MT_ID=90");
    testsupport::CaptureChannel again(Log::INFO);
    upgrade();
    ASSERT_FALSE(linesStarting(again, "Upgrading database schema").empty());
    EXPECT_EQ(linesStarting(again, "Upgrading database schema").front(),
              "Upgrading database schema (r216028 -> 2.16.2-9)");
    checkCurrentRevisionWithEveryTable();
    EXPECT_EQ(number("SELECT COUNT(*) FROM MODULES WHERE MOD_NAME='mod_server'"), 1u);
    EXPECT_EQ(all("SELECT PREF_USERID FROM PREFERENCES"), "1");
}

// The columns the schema file places amid older ones, as a panel of
// revision 2.15.1-3 lacks them: added, at the table's end, with their
// defaults, and the provider and product rows set on them.
TEST_P(UpgradeSteps2016a, TheColumnsAmidOlderOnesAreAddedWithTheirDefaults)
{
    struct Gone {
        const char* table;
        std::vector<const char*> columns;
    } gone[] = {
        {"HOSTINGPLANS", {"HP_MINISITES", "HP_MAILLIMIT_HOUR"}},
        {"MAILSERVERS", {"MS_HIDE_SENDER_IP"}},
        {"SSLPROVIDERS",
         {"SP_LOGO_DARK", "SP_WEBSITE", "SP_ENABLED", "SP_AUTOREGISTER", "SP_FREE_DV", "SP_PRIO", "SP_CONFIG",
          "SP_CACHE", "SP_CFG_NEWACCOUNT", "SP_CONFIG_TS", "SP_STATUS", "SP_STATUS_MSG", "SP_STATUS_TS"}},
        {"SSLACCOUNTS", {"SA_ACCOUNTOBJ"}},
        {"SSLPRODUCTS", {"SPR_KEY_DEFAULT", "SPR_SAN", "SPR_FREE"}},
        {"SUBDOMAINS", {"SD_SSL_HSTS"}},
    };
    makeAtTheRevisionBeforeTheRange();
    foreignKeys(false);
    for (const Gone& g : gone)
        for (const char* column : g.columns)
            dropColumn(g.table, column);
    {
        auto st = conn->prepare("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_NAME, SPR_CA, SPR_ACCOUNTID) VALUES (44, :1, :2, "
                                "40)");
        st->bindString("Let's Encrypt");
        st->bindString("Let's Encrypt");
        st->execute();
    }
    foreignKeys(true);
    upgrade();
    EXPECT_EQ(revision(), "0219031");
    const auto schema = schemaColumns();
    for (const Gone& g : gone) {
        auto got = DbSchema::columns(*driver, *conn, g.table);
        auto expected = schema.at(g.table);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << g.table;
    }
    EXPECT_EQ(at("SELECT SP_PRIO || ':' || SP_FREE_DV || ':' || SP_ENABLED || ':' || SP_AUTOREGISTER || ':' || "
                 "SP_STATUS FROM SSLPROVIDERS WHERE SP_ID=81"),
              "10:1:1:0:0");
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME) VALUES (83, 'new')");
    EXPECT_EQ(at("SELECT SP_PRIO || ':' || SP_FREE_DV || ':' || SP_ENABLED FROM SSLPROVIDERS WHERE SP_ID=83"),
              "50:0:1");
    EXPECT_EQ(at("SELECT SPR_CODE || ':' || SPR_SAN || ':' || SPR_FREE || ':' || SPR_KEY_DEFAULT FROM SSLPRODUCTS "
                 "WHERE SPR_ID=44"),
              "lets-encrypt:50:1:ec-secp384r1");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (66, 1)");
    EXPECT_EQ(at("SELECT MS_HIDE_SENDER_IP FROM MAILSERVERS WHERE MS_ID=66"), "0");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME) VALUES (70, 'plan')");
    EXPECT_EQ(at("SELECT COALESCE(HP_MINISITES, 9) || ':' || COALESCE(HP_MAILLIMIT_HOUR, 9) FROM HOSTINGPLANS WHERE "
                 "HP_ID=70"),
              "9:9");
}

// The zone keys are copied with foreign keys on and without an orphan
// removal: a key of a zone that is gone stops the first step, which leaves
// the database as it was (on MariaDB a half-made DNSSEC_new, dropped at the
// next start); with the key removed, the next start goes through.
TEST_P(UpgradeSteps2016a, AKeyOfAGoneZoneStopsTheFirstStep)
{
    makeAtTheRevisionBeforeTheRange();
    exec("INSERT INTO DNSSEC (DS_ID, DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, DS_CREATED) "
         "VALUES (8, 999, 1, 256, 3, 13, 'Z29uZQ==', 256, '2025-01-01 00:00:00')");
    testsupport::CaptureChannel log(Log::INFO);
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0215013");
    bool logged = false;
    for (const auto& [level, line] : log.got)
        logged |= level == Log::ERR
            && line.rfind("Database upgrade step 2.16.0-0 failed, the database stays at revision 0215013: ", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 2u);
    EXPECT_FALSE(hasColumn("DBS", "DB_STAT_TS"));

    exec("DELETE FROM DNSSEC WHERE DS_ID=8");
    upgrade();
    checkCurrentRevisionWithEveryTable();
    EXPECT_EQ(all("SELECT DS_ID FROM DNSSEC"), "7");
}

// Where each schema change commits by itself, a step can be cut short
// between them. The states a crash can leave in this range, each resumed at
// the next start: a rebuilt table's rows only in T_new, a half-made T_new,
// a table made and its column added, the server module committed, the
// restore jobs dropped.
TEST_P(UpgradeSteps2016a, AStepCutShortResumesAtTheNextStart)
{
    struct Case {
        const char* what;
        const char* revision;
        const char* crash;
    } cases[] = {
        {"BACKUPJOBS dropped after the copy", "0216025", "ALTER TABLE BACKUPJOBS RENAME BACKUPJOBS_new"},
        {"PHPVARS dropped after the copy", "0216027", "ALTER TABLE PHPVARS RENAME PHPVARS_new"},
        {"APPS dropped after the copy", "0216027", "ALTER TABLE APPS RENAME APPS_new"},
        {"server module committed", "0216028", nullptr},
        {"certificate jobs made, their column added", "0216030", nullptr},
        {"half-made DYNAMICDNS_new", "0216031",
         "CREATE TABLE DYNAMICDNS_new (DD_SUBDOMAINID INTEGER UNSIGNED NOT NULL)"},
        {"RESTOREJOBS dropped", "0216033", "DROP TABLE RESTOREJOBS"},
    };
    makeAtTheRevisionBeforeTheRange();
    upgrade();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the revision the crash left, with its state; a 2.x
        // database has had no patch yet.
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + c.revision + "' WHERE QV_KEY='dbschema'");
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");
        if (c.crash)
            exec(c.crash);
        upgrade();
        checkCurrentRevisionWithEveryTable();
        EXPECT_EQ(at("SELECT BJ_DELETE || ':' || BJ_MESSAGE FROM BACKUPJOBS WHERE BJ_ID=2"), "0:done");
        EXPECT_EQ(at("SELECT PV_DEF_INT FROM PHPVARS WHERE PV_ID=30"), "256");
        EXPECT_EQ(at("SELECT APP_NAME || ':' || COALESCE(APP_DBID, 0) FROM APPS WHERE APP_ID=2"), "foreigndb:0");
        EXPECT_EQ(number("SELECT COUNT(*) FROM MODULES WHERE MOD_NAME='mod_server'"), 1u);
        EXPECT_EQ(all("SELECT DD_LOGIN FROM DYNAMICDNS"), "home");
    }
}

QV_ON_BOTH_BACKENDS(UpgradeSteps2016a);

} // namespace upgradesteps2016a_test
