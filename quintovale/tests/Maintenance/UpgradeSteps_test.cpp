// The last steps of the 2.x chain on SQLite and on the private MariaDB
// server: a database of the revision before them, made from a new one by
// putting back what they change, is brought to the current schema with its
// rows carried or repaired.

#include "SchemaTestSupport.h"
#include "TestSupport.h"
#include "UpgradePutBack.h"
#include "server/Process/SchemaRepairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

class UpgradeSteps : public SchemaDb {
protected:
    bool sqlite() const { return std::string(GetParam()) == "SQLite"; }
    upgradetest::PutBack putBackTool()
    {
        return upgradetest::PutBack(*driver, *conn,
                                    sqlite() ? upgradetest::PutBack::Backend::SQLite
                                             : upgradetest::PutBack::Backend::MariaDB);
    }
    void foreignKeys(bool on) { putBackTool().foreignKeys(on); }
    void dropColumn(const char* table, const char* column) { putBackTool().dropColumn(table, column); }
    static bool holds(const std::vector<std::string>& names, const char* name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    std::string revision() { return text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"); }

    // A new database put back to revision 0217002 (2.17.0-2), as a 2.x
    // panel keeps it: without the patch level and without what the steps
    // from 2.17.0-3 on make.
    void makeAtRevisionBeforeTheSteps() { makeAtRevision(217002); }

    // A new database put back to `revision`: what each step from the one
    // after it on makes is undone; the rows the steps carry or repair are
    // added where their tables have the form of that revision. The name
    // index of the TSIG keys can be left out, for a step to fail on two
    // keys of one name.
    void makeAtRevision(int revision, bool tsigNameIndex = true)
    {
        putBackTool().toRevision(revision, tsigNameIndex);
        exec("INSERT INTO APIKEYS (AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD, AK_LAST_TS, AK_LAST_IP) VALUES "
             "(5, 1, 'deploy', 'k5', '192.0.2.0/24', 15, '2025-01-02 03:04:05', '192.0.2.9')");
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_TSIG, NS_FLAGS) VALUES (11, 1, 1, "
             "'bind', 'secret11', 3)");
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (12, 1, 1, 'bind2')");
        exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (11, 12, 'a2V5', 'm-s')");
        exec("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH_TSIG_NAME) VALUES (13, 1, "
             "'ext', 'x')");
        if (revision <= 217002)
            addRowsOfTheWholeRun();
        foreignKeys(true);
    }

    // Rows that the steps from 2.17.0-3 on carry or repair.
    void addRowsOfTheWholeRun()
    {
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CONTIDPREFIX, RES_SMTP_PASSWORD) VALUES (2, 'r2', 'sealed')");
        exec("UPDATE CUSTOMERS SET CUST_CRYPTOSALT='keepme12' WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
             "CUST_CRYPTOSALT) VALUES (2, 'c2', 1, 2, 3, 2, NULL)");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
             "CUST_CRYPTOSALT) VALUES (3, 'c3', 1, 4, 5, 2, '')");
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=6 WHERE CUST_ID=1");
        for (const char* cert : {"90, 'orphan', 77", "91, 'system', 0", "92, 'owned', 2"})
            exec(std::string("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (") + cert + ")");
        // Keys of name servers that are gone, and a name server whose
        // server is gone.
        exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (99, 12, 'x', 'gone-m')");
        exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (12, 98, 'x', 'gone-s')");
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (14, 55, 1, 'orphan')");
        // Mailboxes without a host (0) and on one.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_PLANID, HC_DNSSETID, HC_COMMENT) VALUES "
             "(60, 'mail', 1, 70, 999, 'kept')");
        exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK) VALUES (60, 1, '10.0.0.0/24')");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (61, 'mx.test', 60)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (62, 61, '')");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (66, 1)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, MB_SUBDOMAINID, "
             "MB_PASSWORD, MB_AUTOCONFIG) VALUES (67, 'a', 'mx.test', 66, 60, 0, 'pw', 0)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, MB_SUBDOMAINID) "
             "VALUES (68, 'b', 'mx.test', 66, 60, 62)");
        exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (67, 'x@elsewhere.test')");
        exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (67, 'x@elsewhere.test')");
        // Let's Encrypt products named but without their codes.
        exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID) VALUES (40, 1)");
        // Certificate accounts copied from an ACME account, and one not.
        exec("INSERT INTO ACMEACCOUNTS (AA_ID, AA_CUSTOMERID) VALUES (45, 1)");
        exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_AUTHID, SA_ACCOUNTOBJ) VALUES (46, 1, 45, 'copied')");
        exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_AUTHID, SA_ACCOUNTOBJ) VALUES (47, 1, NULL, 'own')");
        // A reseller's contracts below one that names its servers.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, "
             "HC_SERVERID, HC_MAILSERVERID) VALUES (100, 1, 'top', 100, 1, 6, 1, 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT) "
             "VALUES (101, 1, 'mid', 100, 2, 5)");
        struct Product {
            uint32_t id;
            const char *name, *code, *key;
        } products[] = {{41, "Let's Encrypt", nullptr, nullptr},
                        {42, "Let's Encrypt (staging)", nullptr, "rsa-2048"},
                        {43, "Other CA", nullptr, nullptr},
                        {44, "Let's Encrypt", "own", nullptr}};
        for (const Product& p : products) {
            auto st = conn->prepare("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_NAME, SPR_CODE, SPR_FREE, SPR_KEY_DEFAULT, "
                                    "SPR_ACCOUNTID) VALUES (:1, :2, :3, 0, :4, 40)");
            st->bindUInt32(&p.id);
            st->bindString(p.name);
            st->bindString(p.code);
            st->bindString(p.key);
            st->execute();
        }
        // A plan; a site of a contract, and one of a contract that is gone.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME) VALUES (70, 'plan')");
        exec(
            "INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_BUILDERID, SBS_CONTRACTID) VALUES (9, 'www.mx.test', 3, 60)");
        exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_CONTRACTID) VALUES (10, 'gone.test', 999)");
        // Signed zones: two with a 4096-bit key-signing key (one of them
        // with two), one disabled, one with a smaller key.
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV) VALUES (50, 11)");
        for (const char* zone : {"51, 'b.test', 1", "52, 'a.test', 1", "53, 'off.test', 0", "54, 'small.test', 1"})
            exec(std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_ENABLED, D_DNSSEC, D_DNSSETID, D_CONTRACTID) "
                             "VALUES (")
                 + zone + ", 1, 50, 60)");
        for (const char* key : {"51, 4096", "52, 4096", "52, 4096", "53, 4096", "54, 2048"})
            exec(std::string("INSERT INTO DNSSEC (DS_DOMAINID, DS_SIZE, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, "
                             "DS_CREATED, DS_PUBLISH) VALUES (")
                 + key + ", 1, 257, 3, 8, 'k', '2025-01-01 00:00:00', '2025-01-02 00:00:00')");
        // Not published yet: its DS record is not either.
        exec(
            "INSERT INTO DNSSEC (DS_DOMAINID, DS_SIZE, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_CREATED) VALUES "
            "(51, 4096, 2, 257, 3, 8, 'k', '2025-01-01 00:00:00')");
    }

    // Contracts with the former lock flags: id, flags, last change.
    void addLockedContracts()
    {
        for (const char* contract :
             {"201, 'a-five', 5, NULL", "202, 'b-seven', 7, '2025-07-31 23:59:59'", "203, 'c-eighty-one', 81, NULL",
              "204, 'd-eighty-three', 83, '2025-08-01 00:00:00'", "205, 'e-four', 4, NULL", "206, 'f-none', 0, NULL"})
            exec(std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_LOCKED, HC_MODIFIED, HC_CUSTOMERID) "
                             "VALUES (")
                 + contract + ", 1)");
    }

    std::vector<std::string> stepLines(const testsupport::CaptureChannel& log)
    {
        std::vector<std::string> lines;
        for (const auto& [level, line] : log.got)
            if (line.rfind("Upgrading database schema", 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_P(UpgradeSteps, TheLastStepsBringARevisionBeforeThemToTheCurrentSchema)
{
    makeAtRevisionBeforeTheSteps();
    addLockedContracts();
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    checkCurrentRevisionWithEveryTable();

    // Each step names the revision the database had when it began.
    EXPECT_EQ(stepLines(log),
              (std::vector<std::string>{
                  "Upgrading database schema (r217002 -> 2.17.0-3)", "Upgrading database schema (r217003 -> 2.17.0-4)",
                  "Upgrading database schema (r217004 -> 2.17.0-5)", "Upgrading database schema (r217005 -> 2.17.0-6)",
                  "Upgrading database schema (r217006 -> 2.17.0-7)", "Upgrading database schema (r217007 -> 2.17.0-8)",
                  "Upgrading database schema (r217008 -> 2.17.0-9)", "Upgrading database schema (r217009 -> 2.17.1-0)",
                  "Upgrading database schema (r217010 -> 2.18.0-0)", "Upgrading database schema (r218000 -> 2.18.0-1)",
                  "Upgrading database schema (r218001 -> 2.18.0-2)", "Upgrading database schema (r218002 -> 2.18.0-3)",
                  "Upgrading database schema (r218003 -> 2.18.0-4)", "Upgrading database schema (r218004 -> 2.18.0-5)",
                  "Upgrading database schema (r218005 -> 2.18.1-0)", "Upgrading database schema (r218010 -> 2.18.4-0)",
                  "Upgrading database schema (r218040 -> 2.18.4-1)", "Upgrading database schema (r218041 -> 2.18.4-2)",
                  "Upgrading database schema (r218042 -> 2.18.5-0)", "Upgrading database schema (r218050 -> 2.18.5-1)",
                  "Upgrading database schema (r218051 -> 2.19.0-0)", "Upgrading database schema (r219000 -> 2.19.2-0)",
                  "Upgrading database schema (r219020 -> 2.19.3-0)", "Upgrading database schema (r219030 -> 2.19.3-1)",
              }));

    auto logged = [&](const std::string& line) {
        return std::any_of(log.got.begin(), log.got.end(), [&](const auto& l) { return l.second == line; });
    };

    // 2.17.0-3 to 2.17.0-7: the resellers carried; the panel's news feed
    // and one content per language; a forward held twice kept once.
    EXPECT_EQ(text("SELECT RES_CONTIDPREFIX || ':' || RES_SMTP_PASSWORD || ':' || COALESCE(RES_TLSID, 0) FROM "
                   "RESELLERS WHERE RES_CUSTOMERID=2"),
              "r2:sealed:0");
    EXPECT_EQ(text("SELECT NF_CUSTOMERID || ':' || NF_ENABLED || ':' || NF_KEY || ':' || NF_REFRESH FROM NEWSFEEDS"),
              "1:1:Quintovale:86400");
    exec("INSERT INTO NEWS (N_ID, N_FEEDID, N_KEY, N_START) VALUES (3, 1, 'n', '2025-01-01 00:00:00')");
    exec("INSERT INTO NEWSCONTENT (NC_NEWSID, NC_LANGUAGE, NC_TITLE, NC_TEXT) VALUES (3, 'de', 't', 'x')");
    EXPECT_THROW(exec("INSERT INTO NEWSCONTENT (NC_NEWSID, NC_LANGUAGE, NC_TITLE, NC_TEXT) VALUES (3, 'de', 't', 'y')"),
                 DB::DBException);
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILFORWARDS"), 1u);
    EXPECT_THROW(exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (67, 'x@elsewhere.test')"),
                 DB::DBException);
    EXPECT_EQ(text("SELECT MB_FORWARD_SRS FROM MAILBOXES WHERE MB_ID=67"), "0");

    // 2.17.0-8: every contract carried, the one naming a template that is
    // gone too; the references to and from the rebuilt contracts hold.
    EXPECT_EQ(text("SELECT HC_NAME || ':' || HC_PLANID || ':' || HC_DNSSETID || ':' || HC_COMMENT || ':' || "
                   "COALESCE(HC_MAINDOMAIN, 0) FROM HOSTINGCONTRACTS WHERE HC_ID=60"),
              "mail:70:999:kept:0");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (63, 61, 'www')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=63 WHERE HC_ID=60");
    exec("DELETE FROM SUBDOMAINS WHERE SD_ID=63");
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_ID=60 AND HC_MAINDOMAIN IS NULL"), 1u);
    EXPECT_THROW(exec("DELETE FROM HOSTINGCONTRACTS WHERE HC_ID=60"), DB::DBException) << "its mailboxes";
    EXPECT_THROW(exec("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=999 WHERE HC_ID=60"), DB::DBException);
    EXPECT_EQ(text("SELECT LAC_NETWORK || ':' || COALESCE(LAC_MEM_MAX, 0) FROM LAC WHERE LAC_CONTRACTID=60"),
              "10.0.0.0/24:0");
    exec("UPDATE LAC SET LAC_MEM_MAX=8589934592 WHERE LAC_CONTRACTID=60");
    EXPECT_EQ(text("SELECT LAC_MEM_MAX FROM LAC WHERE LAC_CONTRACTID=60"), "8589934592");

    // 2.18.0-0 to 2.18.0-2: the DS records' publication as the keys'; the
    // servers inherited; the accounts copied from ACME accounts reset.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_DSPUBLISH IS NULL"), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_DSPUBLISH=DS_PUBLISH"), 5u);
    EXPECT_EQ(text("SELECT HC_SERVERID || ':' || HC_MAILSERVERID || ':' || COALESCE(HC_DBSERVERID, 0) FROM "
                   "HOSTINGCONTRACTS WHERE HC_ID=101"),
              "1:1:0");
    EXPECT_EQ(text("SELECT COALESCE(SA_ACCOUNTOBJ, 'reset') FROM SSLACCOUNTS WHERE SA_ID=46"), "reset");
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS WHERE SA_ID=47"), "own");
    EXPECT_EQ(text("SELECT RES_NOTIFICATION_ENABLED || ':' || COALESCE(RES_NOTIFICATION_TEXT, 'none') FROM RESELLERS "
                   "WHERE RES_CUSTOMERID=1"),
              "0:none");

    // 2.18.0-3: the provider a reseller again; the site carried to the
    // placeholder configuration for the site-builder migration, the one of
    // a contract that is gone removed.
    EXPECT_EQ(text("SELECT RES_CUSTIDSTART || RES_CUSTIDINCREMENT || RES_CONTIDPREFIX || RES_CONTIDSTART || "
                   "RES_CONTIDINCREMENT || RES_CONTIDRANDOM || RES_USERPREFIX || RES_FTPPREFIX || RES_DBPREFIX FROM "
                   "RESELLERS WHERE RES_CUSTOMERID=1"),
              "11web1101%c-%c-%cdb");
    EXPECT_EQ(text("SELECT E_NAME || ':' || E_TYPE || ':' || E_VERSION || ':' || E_DESCRIPTION || ':' || E_FOUND || "
                   "E_HIDDEN || E_MULTICFG || ':' || COALESCE(E_GLOBALCFGRULES, 'none') FROM EXTENSIONS"),
              "Site.pro OLD EXTENSION:sitebuilder:0.0.0:for migration only:111:none");
    EXPECT_EQ(text("SELECT EC_EXTENSIONID || ':' || EC_NAME || ':' || EC_CONFIG FROM EXTENSIONCONFIGS WHERE EC_ID=1"),
              "1:MIGRATION:{}");
    EXPECT_EQ(text("SELECT SBS_DOMAIN || ':' || SBS_EXTENSIONCFGID || ':' || SBS_BUILDERID || ':' || SBS_CONTRACTID || "
                   "':' || COALESCE(SBS_PATH, 'none') FROM SBSITES"),
              "--migrated--:1:3:60:none");

    // 2.18.0-4: references that let go of a deleted configuration and
    // refuse a missing one.
    exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
         "E_VENDORURL) VALUES (8, 'builder', 'sitebuilder', '1.0', '', '', '', '', '')");
    exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (7, 8, 'main', '{}')");
    exec("UPDATE HOSTINGPLANS SET HP_SITEBUILDER_CFGID=7 WHERE HP_ID=70");
    exec("UPDATE HOSTINGCONTRACTS SET HC_SITEBUILDER_CFGID=7 WHERE HC_ID=60");
    EXPECT_THROW(exec("UPDATE HOSTINGPLANS SET HP_SITEBUILDER_CFGID=999 WHERE HP_ID=70"), DB::DBException);
    EXPECT_THROW(exec("UPDATE HOSTINGCONTRACTS SET HC_SITEBUILDER_CFGID=999 WHERE HC_ID=60"), DB::DBException);
    exec("DELETE FROM EXTENSIONCONFIGS WHERE EC_ID=7");
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGPLANS WHERE HP_ID=70 AND HP_SITEBUILDER_CFGID IS NULL"), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_ID=60 AND HC_SITEBUILDER_CFGID IS NULL"), 1u);

    // 2.18.1-0: one journal row per key, in the zones' name order.
    {
        auto st = conn->prepare("SELECT OL_OBJID, OL_SRVID, OL_EVENT, OL_OBJTYPE, OL_SRVTYPE FROM OBJECTLOG ORDER BY "
                                "OL_ID");
        st->execute();
        std::vector<std::string> rows;
        while (DB::Row* row = st->fetchRow())
            rows.push_back(std::to_string(row->uint64("OL_OBJID")) + "@" + std::to_string(row->uint64("OL_SRVID")) + ":"
                           + std::to_string(row->uint32("OL_EVENT")) + std::to_string(row->uint32("OL_OBJTYPE"))
                           + std::to_string(row->uint32("OL_SRVTYPE")));
        EXPECT_EQ(rows, (std::vector<std::string>{"52@11:211", "52@11:211", "51@11:211"}));
    }
    EXPECT_TRUE(logged("- updated 3 zones on primary DNS (DNSSEC with 4096 bit RSA key)"));

    // 2.18.4-0: keys of missing name servers, and a name server whose
    // server is missing, removed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM TSIGKEYS WHERE TK_NAME LIKE 'gone%'"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_ID=14"), 0u);
    EXPECT_TRUE(logged(" - deleting orphaned NAMESERVERS record (NS_ID=14)"));

    // 2.18.4-1: every mailbox carried, no host as NULL, the host a
    // reference a deletion of the host must respect.
    EXPECT_EQ(text("SELECT COALESCE(MB_SUBDOMAINID, 0) || ':' || MB_PASSWORD || ':' || MB_AUTOCONFIG FROM MAILBOXES "
                   "WHERE MB_ID=67"),
              "0:pw:0");
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILBOXES WHERE MB_ID=67 AND MB_SUBDOMAINID IS NULL"), 1u);
    EXPECT_EQ(text("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=68"), "62");
    EXPECT_THROW(exec("DELETE FROM SUBDOMAINS WHERE SD_ID=62"), DB::DBException);
    EXPECT_THROW(exec("UPDATE MAILBOXES SET MB_SUBDOMAINID=999 WHERE MB_ID=67"), DB::DBException);
    EXPECT_EQ(text("SELECT MF_ADDRESS FROM MAILFORWARDS WHERE MF_MAILBOXID=67"), "x@elsewhere.test");
    exec("DELETE FROM MAILBOXES WHERE MB_ID=67");
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILFORWARDS"), 0u) << "cascaded from the rebuilt mailboxes";

    // 2.18.4-2
    struct Product {
        const char* id;
        const char* row;
    } products[] = {{"41", "lets-encrypt:1:ec-secp384r1"},
                    {"42", "lets-encrypt-staging:1:rsa-2048"},
                    {"43", "none:0:none"},
                    {"44", "own:0:none"}};
    for (const Product& p : products)
        EXPECT_EQ(text((std::string("SELECT COALESCE(SPR_CODE, 'none') || ':' || SPR_FREE || ':' || "
                                    "COALESCE(SPR_KEY_DEFAULT, 'none') FROM SSLPRODUCTS WHERE SPR_ID=")
                        + p.id)
                           .c_str()),
                  p.row)
            << p.id;

    // 2.18.5-0: the new flags, and a configuration written again for a
    // contract last changed before the new flags came.
    struct Lock {
        const char* id;
        const char* v3;
        const char* refresh;
    } locks[] = {{"201", "1", "21501"},    {"202", "2", "21501"}, {"203", "72", "21501"},
                 {"204", "144", "<null>"}, {"205", "0", "21501"}, {"206", "0", "<null>"}};
    for (const Lock& l : locks) {
        SCOPED_TRACE(l.id);
        EXPECT_EQ(text((std::string("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=") + l.id).c_str()), l.v3);
        EXPECT_EQ(text((std::string("SELECT HC_REFRESHCFG FROM HOSTINGCONTRACTS WHERE HC_ID=") + l.id).c_str()),
                  l.refresh);
    }
    for (const char* name : {"a-five", "b-seven", "c-eighty-one", "e-four"})
        EXPECT_TRUE(logged(std::string("Updating lock status for account ") + name)) << name;
    EXPECT_FALSE(logged("Updating lock status for account d-eighty-three"));

    // 2.18.5-1: a salt for each customer without one; the certificate of
    // a customer that is gone is removed, the system's (customer 0) kept.
    EXPECT_EQ(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1"), "keepme12");
    const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyz.,;:-_01234567890#+*/()[]%$!&{}=?ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const char* customer : {"2", "3"}) {
        const std::string salt =
            text((std::string("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=") + customer).c_str());
        EXPECT_EQ(salt.size(), 8u) << customer;
        EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << salt;
    }
    EXPECT_NE(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=2"),
              text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=3"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID IN (91, 92)"), 2u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=90"), 0u);

    // 2.19.0-0: the keys and servers carried with algorithm 0, keys as wide
    // as the new definition, and the references to the rebuilt servers held.
    EXPECT_EQ(text("SELECT TK_KEY || ':' || TK_NAME || ':' || TK_ALGO FROM TSIGKEYS WHERE TK_MASTER_SRV=11"),
              "a2V5:m-s:0");
    EXPECT_EQ(text("SELECT NS_NAME || ':' || NS_TSIG || ':' || NS_TSIG_ALGO || ':' || NS_FLAGS FROM NAMESERVERS WHERE "
                   "NS_ID=11"),
              "bind:secret11:0:3");
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_NAME || ':' || ENS_AUTH_TSIG_ALGO FROM EXTNAMESERVERS WHERE ENS_ID=13"),
              "x:0");
    const std::string wide(200, 'k');
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) VALUES (12, 11, '" + wide
         + "', '" + wide + "', 3)");
    EXPECT_THROW(exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (11, 99, 'k', "
                      "'dangling')"),
                 DB::DBException);
    exec("DELETE FROM NAMESERVERS WHERE NS_ID=12");
    EXPECT_EQ(number("SELECT COUNT(*) FROM TSIGKEYS"), 0u) << "cascaded from the rebuilt name servers";

    // 2.19.3-1: the key's own columns carried, the new ones at their
    // defaults; the keys refer to the OAuth clients of 2.19.3-0.
    EXPECT_EQ(text("SELECT AK_NAME || ':' || AK_KEY || ':' || AK_IPS || ':' || AK_CRUD || ':' || AK_LAST_TS || ':' || "
                   "AK_LAST_IP || ':' || AK_TYPE || ':' || AK_USAGE FROM APIKEYS WHERE AK_ID=5"),
              "deploy:k5:192.0.2.0/24:15:2025-01-02 03:04:05:192.0.2.9:0:0");
    EXPECT_EQ(text("SELECT COALESCE(AK_OAUTH_CLIENTID, 0) || ':' || COALESCE(AK_CREATED, 'none') FROM APIKEYS WHERE "
                   "AK_ID=5"),
              "0:none");
    exec("INSERT INTO OAUTH_CLIENTS (OC_ID, OC_CREATE_TS, OC_CREATE_IP, OC_CLIENT_ID) VALUES (31, '2025-01-01 "
         "00:00:00', '192.0.2.1', 'client31')");
    exec("INSERT INTO OAUTH_CLIENT_URIS (OCU_OC_ID, OCU_URL) VALUES (31, 'https://app.test/cb')");
    exec("INSERT INTO APIKEYS (AK_ID, AK_USERID, AK_TYPE, AK_NAME, AK_OAUTH_CLIENTID) VALUES (6, 1, 1, 'grant', 31)");
    exec("DELETE FROM OAUTH_CLIENTS WHERE OC_ID=31");
    EXPECT_EQ(number("SELECT COUNT(*) FROM APIKEYS WHERE AK_ID=6"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM OAUTH_CLIENT_URIS"), 0u);
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME) VALUES (77, 'nouser')"), DB::DBException);
}

// A revision older than the one the first built step starts from is
// refused before anything is written, the patch level's row too.
TEST_P(UpgradeSteps, ARevisionBeforeTheBuiltStepsIsRefused)
{
    makeAtRevisionBeforeTheSteps();
    exec("UPDATE QUINTOVALE SET QV_VALUE='0217001' WHERE QV_KEY='dbschema'");
    try {
        UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
        ADD_FAILURE() << "upgraded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Database revision 217001: the upgrade steps before revision 2.17.0-3 are not part of this build");
    }
    EXPECT_EQ(revision(), "0217001");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"), "<no row>");
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=1"), 0u);
    EXPECT_FALSE(holds(DbSchema::tables(*driver, *conn), "EXTENSIONS"));
    EXPECT_FALSE(holds(DbSchema::tables(*driver, *conn), "NEWSFEEDS"));
}

// A revision in the gap after a step enters at the next one.
TEST_P(UpgradeSteps, ARevisionBetweenStepsEntersAtTheNextOne)
{
    makeAtRevision(219000);
    exec("UPDATE QUINTOVALE SET QV_VALUE='0219010' WHERE QV_KEY='dbschema'");
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    EXPECT_EQ(stepLines(log),
              (std::vector<std::string>{"Upgrading database schema (r219010 -> 2.19.2-0)",
                                        "Upgrading database schema (r219020 -> 2.19.3-0)",
                                        "Upgrading database schema (r219030 -> 2.19.3-1)"}));
    checkCurrentRevisionWithEveryTable();
    EXPECT_EQ(text("SELECT AK_NAME FROM APIKEYS WHERE AK_ID=5"), "deploy");
}

// A step whose rows the new definition refuses fails: it is rolled back
// and logged, the revision stays at the one before it and foreign keys are
// enforced again; once the rows are mended, the next start runs it again.
TEST_P(UpgradeSteps, AFailedStepLeavesTheRevisionBeforeIt)
{
    // At 2.18.5-1, with two keys of one name that the rebuild of 2.19.0-0
    // refuses (its unique index of names).
    makeAtRevision(218051, false);
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (12, 11, 'b3RoZXI=', 'm-s')");
    testsupport::CaptureChannel log(Log::INFO);
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0218051");
    bool logged = false;
    for (const auto& [level, line] : log.got)
        logged |= level == Log::ERR
            && line.rfind("Database upgrade step 2.19.0-0 failed, the database stays at revision 0218051: ", 0) == 0;
    EXPECT_TRUE(logged);
    if (sqlite()) {
        // Rolled back whole.
        EXPECT_EQ(DbSchema::columns(*driver, *conn, "TSIGKEYS"),
                  (std::vector<std::string>{"TK_MASTER_SRV", "TK_SLAVE_SRV", "TK_KEY", "TK_NAME"}));
        EXPECT_EQ(DbSchema::columns(*driver, *conn, "EXTNAMESERVERS").back(), "ENS_AUTH_TSIG_KEY");
    }
    // Foreign keys enforced again on the connection.
    EXPECT_THROW(exec("INSERT INTO APIKEYS (AK_USERID, AK_NAME) VALUES (77, 'nouser')"), DB::DBException);

    exec("DELETE FROM TSIGKEYS WHERE TK_MASTER_SRV=12");
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    checkCurrentRevisionWithEveryTable();
    EXPECT_EQ(text("SELECT TK_KEY || ':' || TK_ALGO FROM TSIGKEYS WHERE TK_MASTER_SRV=11"), "a2V5:0");
}

// Where each schema change commits by itself, a step can be cut short
// between them. The states a crash can leave, each resumed at the next
// start: a column already added, a leftover T_new beside the old table,
// and the copied rows in T_new after the old table was dropped.
TEST_P(UpgradeSteps, AStepCutShortResumesAtTheNextStart)
{
    struct Case {
        const char* what;
        const char* revision;
        const char* crash;
    } cases[] = {
        {"lock column added", "0218042",
         "ALTER TABLE HOSTINGCONTRACTS ADD HC_LOCKED_V3 INTEGER UNSIGNED DEFAULT 0 NOT NULL"},
        {"half-made TSIGKEYS_new", "0218051",
         "CREATE TABLE TSIGKEYS_new (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED NOT "
         "NULL, TK_KEY VARCHAR(255) NOT NULL, TK_NAME VARCHAR(255) NOT NULL, TK_ALGO TINYINT UNSIGNED DEFAULT 0 NOT "
         "NULL)"},
        {"APIKEYS dropped after the copy", "0219030", "ALTER TABLE APIKEYS RENAME APIKEYS_new"},
        {"MAILBOXES dropped after the copy", "0218040", "ALTER TABLE MAILBOXES RENAME MAILBOXES_new"},
        {"extension rows committed", "0218002", nullptr},
        {"HOSTINGCONTRACTS dropped after the copy", "0217007",
         "ALTER TABLE HOSTINGCONTRACTS RENAME HOSTINGCONTRACTS_new"},
    };
    makeAtRevisionBeforeTheSteps();
    addLockedContracts();
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the revision the crash left, with its state; a 2.x
        // database has had no patch yet.
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + c.revision + "' WHERE QV_KEY='dbschema'");
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");
        if (std::strcmp(c.revision, "0218042") == 0) {
            dropColumn("HOSTINGCONTRACTS", "HC_STATUSMSG");
            dropColumn("HOSTINGCONTRACTS", "HC_LOCKED_V3");
        }
        if (c.crash)
            exec(c.crash);
        UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
        checkCurrentRevisionWithEveryTable();
        EXPECT_EQ(text("SELECT AK_NAME || ':' || AK_KEY FROM APIKEYS WHERE AK_ID=5"), "deploy:k5");
        EXPECT_EQ(text("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=203"), "72");
        EXPECT_EQ(text("SELECT MB_SUBDOMAINID FROM MAILBOXES WHERE MB_ID=68"), "62");
        EXPECT_EQ(number("SELECT COUNT(*) FROM MAILFORWARDS WHERE MF_MAILBOXID=67"), 1u);
        EXPECT_EQ(number("SELECT COUNT(*) FROM EXTENSIONCONFIGS"), 1u);
        EXPECT_EQ(number("SELECT COUNT(*) FROM SBSITES"), 1u);
    }
}

QV_ON_BOTH_BACKENDS(UpgradeSteps);

} // namespace
