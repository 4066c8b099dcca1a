// The steps 2.16.0-0 to 2.16-34: mail limits, certificate providers, the
// mail spool, and the tables of backups, protected paths, PHP settings,
// applications, preferences, dynamic DNS and file validation given their
// references. Each rebuild removes first the rows whose referenced row is
// gone, where a reference of the new definition would refuse them.
//
// Columns are added in the form the schema file gives them, so that an
// upgraded panel and a new one hold the same tables.

#include "server/Maintenance/UpgradeStepSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace upgrade {

namespace {

// The table name goes into the line as it stands, so callers pass the final name and not the T_new
// one that a rebuild fills. Not each rebuild here announces itself: the one of BACKUPJOBS runs
// without this line.
void migrating(const char* table)
{
    Log::logf(Log::INFO, 0, nullptr, 0, " - migrating %s", table);
}

// Runs `change` (one parameter) for every id the query returns, in its
// order; the query is read whole first.
void forEachId(StepContext& c, const char* query, const char* column, const char* change)
{
    // The whole list of ids exists before the first change runs, so a change may delete or update
    // rows of the very table the query reads without disturbing an open result. A query that finds
    // nothing leaves an empty list, and no statement is prepared.
    const auto ids = rowsOf<uint64_t>(c.connection, query, [column](DB::Row& r) { return r.uint64(column); });
    // The loop variable is a copy because the list is const and bindUInt64 takes an address. The
    // copy stays alive until execute() has run, which a pointer to a shorter-lived value would not
    // guarantee.
    for (uint64_t id : ids) {
        // A change is a DELETE in most calls, but appInstallations passes UPDATEs that clear a
        // column. In either case :1 must be its one parameter, as nothing else is bound.
        auto st = c.connection.prepare(change);
        st->bindUInt64(&id);
        st->execute();
    }
}

// The same for (first, second) pairs, for tables keyed by two columns.
void forEachPair(StepContext& c, const char* query, const char* first, const char* second, const char* change)
{
    // Both columns are needed to name a row here, since PWPATHUSERS and PHPSETTINGS have no id of
    // their own. The order matters: `first` ends up in :1 and `second` in :2, so the column
    // arguments must follow the order of the parameters in `change`.
    const auto pairs = rowsOf<std::pair<uint64_t, uint64_t>>(c.connection, query, [&](DB::Row& r) {
        return std::pair{r.uint64(first), r.uint64(second)};
    });
    // The structured binding copies the pair, which gives a and b addresses that can be bound. If
    // the query returns the same pair twice, the first DELETE removes both rows and the second
    // finds none, which does no harm.
    for (auto [a, b] : pairs) {
        auto st = c.connection.prepare(change);
        st->bindUInt64(&a);
        st->bindUInt64(&b);
        st->execute();
    }
}

// A rebuild cut short where schema changes commit by themselves can leave
// the rows in T_new only: there is no T to clean any more.
bool stillToCopy(StepContext& c, const char* table)
{
    // Callers skip just the cleaning when this is false and still call rebuild() afterwards,
    // because the rows waiting in T_new have yet to get their final name. The cleaning queries
    // name T itself and would fail on a missing table. The rows in T_new were copied after an
    // earlier start had cleaned T, so they need no second pass.
    return hasTable(c, table);
}

// 2.16.0-0: a key belongs to its zone.
void dnssecReference(StepContext& c)
{
    // This step runs with foreign keys on, so the copy is checked against DOMAINS row by row. With
    // ON DELETE CASCADE, deleting a zone from now on deletes its keys too.
    migrating("DNSSEC");
    // The definition and the copy name DNSSEC_new, while the index statement names DNSSEC, the
    // name the new table ends up with. The rebuilds below follow the same pattern. DS_ID is copied
    // along with the other columns, so the keys keep their numbers.
    rebuild(c,
            {"DNSSEC",
             "CREATE TABLE DNSSEC_new (DS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, DS_DOMAINID INTEGER "
             "UNSIGNED NOT NULL, DS_TAG INTEGER UNSIGNED NOT NULL, DS_FLAGS INTEGER UNSIGNED NOT NULL, DS_PROTO "
             "INTEGER UNSIGNED NOT NULL, DS_ALGO INTEGER UNSIGNED NOT NULL, DS_KEY TEXT NOT NULL, DS_SIZE INTEGER "
             "UNSIGNED NOT NULL, DS_CREATED DATETIME NOT NULL, DS_PUBLISH DATETIME, DS_ACTIVATE DATETIME, DS_REVOKE "
             "DATETIME, DS_INACTIVATE DATETIME, DS_DELETE DATETIME, FOREIGN KEY (DS_DOMAINID) REFERENCES DOMAINS "
             "(D_ID) ON DELETE CASCADE)",
             "INSERT INTO DNSSEC_new (DS_ID, DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, "
             "DS_CREATED, DS_PUBLISH, DS_ACTIVATE, DS_REVOKE, DS_INACTIVATE, DS_DELETE) SELECT DS_ID, DS_DOMAINID, "
             "DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, DS_CREATED, DS_PUBLISH, DS_ACTIVATE, DS_REVOKE, "
             "DS_INACTIVATE, DS_DELETE FROM DNSSEC",
             {"CREATE INDEX DS_DOMAINID_IDX ON DNSSEC (DS_DOMAINID)"}});
}

// 2.16.0-1 and 2.16.0-6: the server rights of module 3 are given on
// servers (object type 2), no longer on contracts.
void serverRightsOnServers(StepContext& c)
{
    // Both updates select on the old object type, so a row already changed no longer matches. That
    // is what lets two steps share this function: the second run touches just the rows that have
    // type 1 at that time. Rights of other modules keep type 1.
    c.connection.exec("UPDATE USERPERMISSIONS SET UP_OBJECTTYPE=2 WHERE UP_MODULEID=3 AND UP_OBJECTTYPE=1");
    c.connection.exec("UPDATE CUSTOMERPERMISSIONS SET CP_OBJECTTYPE=2 WHERE CP_MODULEID=3 AND CP_OBJECTTYPE=1");
}

// 2.16.0-4: hourly mail limits of plans, contracts and mailboxes.
void mailLimits(StepContext& c)
{
    // The three limit columns have no default, so existing plans, contracts and mailboxes start
    // with NULL, which differs from a limit of 0. The NOT NULL columns carry a default because the
    // rows already in the table need a value at once; SQLite refuses to add such a column without
    // one.
    statements(c,
               {"ALTER TABLE HOSTINGPLANS ADD HP_MAILLIMIT_HOUR INTEGER",
                "ALTER TABLE HOSTINGCONTRACTS ADD HC_MAILLIMIT_HOUR INTEGER",
                "ALTER TABLE MAILBOXES ADD MB_LIMIT_HOUR INTEGER",
                "ALTER TABLE MAILBOXES ADD MB_LIMIT_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                "ALTER TABLE MAILBOXES ADD MB_LIMIT_LASTBLOCKED DATETIME",
                "ALTER TABLE MAILBOXES ADD MB_LIMIT_BLOCKCOUNT INTEGER UNSIGNED DEFAULT 0 NOT NULL",
                "ALTER TABLE MAILSERVERS ADD MS_HIDE_SENDER_IP TINYINT UNSIGNED DEFAULT 0 NOT NULL"});
}

// 2.16.2-1: the spool of the mails the panel sends.
void mailSpool(StepContext& c)
{
    // MAILS has to come first, as MAILS_TO refers to it. Deleting a customer removes the
    // customer's mails and, through the second cascade, their recipients. The primary key of
    // MAILS_TO allows an address once per mail. Its MT_ prefix is also that of MAILTEMPLATES, a
    // table it has nothing to do with.
    statements(c,
               {"CREATE TABLE MAILS (M_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, M_CUSTOMERID "
                "INTEGER UNSIGNED NOT NULL, M_FROM VARCHAR(255), M_CREATED DATETIME NOT NULL, M_SENT DATETIME, "
                "M_MESSAGE TEXT NOT NULL, M_LOG TEXT, M_STATUS INTEGER UNSIGNED NOT NULL, FOREIGN KEY "
                "(M_CUSTOMERID) REFERENCES CUSTOMERS (CUST_ID) ON DELETE CASCADE)",
                "CREATE TABLE MAILS_TO (MT_MAILID INTEGER UNSIGNED NOT NULL, MT_TO VARCHAR(255), PRIMARY KEY "
                "(MT_MAILID, MT_TO), FOREIGN KEY (MT_MAILID) REFERENCES MAILS (M_ID) ON DELETE CASCADE)"});
}

// 2.16.2-2: providers of certificates with an order, a state and a
// configuration; the free one of Let's Encrypt comes first.
void certificateProviders(StepContext& c)
{
    // Providers already in the table become enabled, with priority 50 and status 0, through the
    // defaults. The columns must exist before the UPDATE below, which writes two of them.
    statements(c,
               {"ALTER TABLE SSLPROVIDERS ADD SP_ENABLED TINYINT UNSIGNED DEFAULT 1 NOT NULL",
                "ALTER TABLE SSLPROVIDERS ADD SP_PRIO TINYINT UNSIGNED DEFAULT 50 NOT NULL",
                "ALTER TABLE SSLPROVIDERS ADD SP_FREE_DV TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                "ALTER TABLE SSLPROVIDERS ADD SP_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                "ALTER TABLE SSLPROVIDERS ADD SP_STATUS_MSG VARCHAR(255)",
                "ALTER TABLE SSLPROVIDERS ADD SP_STATUS_TS DATETIME", "ALTER TABLE SSLPROVIDERS ADD SP_CONFIG TEXT",
                "ALTER TABLE SSLPROVIDERS ADD SP_CACHE TEXT"});
    // With the others at the default of 50, the value 10 sorts this provider ahead of them in
    // ascending order. The row is found by its module and not by its name, and running the
    // statement again gives the same result.
    c.connection.exec("UPDATE SSLPROVIDERS SET SP_PRIO=10, SP_FREE_DV=1 WHERE SP_MODULE='ssl-letsencrypt'");
    // From here on two providers cannot have the same name. The index is made last, after the
    // columns and the values are in place.
    runStatement(c.driver, c.connection, "CREATE UNIQUE INDEX SP_NAME_IDX ON SSLPROVIDERS (SP_NAME)");
}

// 2.16.2-5: ACME account objects; the Let's Encrypt product by its name
// and authority gets its code and its number of names.
void letsEncryptProduct(StepContext& c)
{
    // SPR_SAN must be added before the UPDATE that sets it. Products the UPDATE doesn't match keep
    // the default of 0 names.
    statements(c,
               {"ALTER TABLE SSLACCOUNTS ADD SA_ACCOUNTOBJ TEXT",
                "ALTER TABLE SSLPRODUCTS ADD SPR_SAN INTEGER DEFAULT 0 NOT NULL"});
    // The name and the authority are bound and not written into the statement, because the text
    // contains an apostrophe that would end an SQL string literal. Both must match: a product with
    // this name but another authority keeps its code. If no product matches, nothing changes and
    // the step still completes.
    auto st = c.connection.prepare(
        "UPDATE SSLPRODUCTS SET SPR_CODE='lets-encrypt', SPR_SAN=50 WHERE SPR_NAME=:1 AND SPR_CA=:2");
    // The same text is bound twice on purpose, first as the product's name (:1) and then as its
    // authority (:2).
    st->bindString("Let's Encrypt");
    st->bindString("Let's Encrypt");
    st->execute();
}

// 2.16.2-6: backup jobs refer to their backup, contract, plan and
// storage. Jobs never started are not kept; a job of a backup or contract
// that is gone is removed. A removal mark the former table left empty is
// "not marked": the new definition refuses an empty one.
void backupJobReferences(StepContext& c)
{
    // This step keeps foreign keys on, so a job that points to a missing backup or contract would
    // make the copy fail. Both deletions therefore come before the rebuild, and they are skipped
    // when a former start has already dropped BACKUPJOBS.
    if (stillToCopy(c, "BACKUPJOBS")) {
        // Status 0 is the state of a job that has not started. Removing these first also shortens
        // the list of orphans the next query has to find.
        c.connection.exec("DELETE FROM BACKUPJOBS WHERE BJ_STATUS=0");
        // The IS NOT NULL tests separate "refers to nothing" from "refers to something gone". A
        // job with BJ_BACKUPID 7 is deleted when no backup 7 exists, while a job with BJ_BACKUPID
        // NULL also finds no B_ID but stays, since a foreign key accepts NULL. One missing
        // reference of the two is enough for removal.
        forEachId(c,
                  "SELECT BJ_ID FROM BACKUPJOBS LEFT JOIN BACKUPS ON B_ID=BJ_BACKUPID LEFT JOIN HOSTINGCONTRACTS ON "
                  "HC_ID=BJ_CONTRACTID WHERE (BJ_BACKUPID IS NOT NULL AND B_ID IS NULL) OR (BJ_CONTRACTID IS NOT NULL "
                  "AND HC_ID IS NULL)",
                  "BJ_ID", "DELETE FROM BACKUPJOBS WHERE BJ_ID=:1");
    }
    // The object, plan and storage columns are absent from the copy, so they are NULL in all
    // copied jobs and their references to BACKUPPLANS and BACKUPSTORAGE cannot fail. COALESCE
    // turns a NULL BJ_DELETE into 0 for the NOT NULL column. The references then behave
    // differently: deleting a backup or storage deletes its jobs, deleting a plan clears
    // BJ_PLANID, and a contract cannot be deleted while a job refers to it.
    rebuild(c,
            {"BACKUPJOBS",
             "CREATE TABLE BACKUPJOBS_new (BJ_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, BJ_BACKUPID "
             "INTEGER UNSIGNED, BJ_CONTRACTID INTEGER UNSIGNED, BJ_TYPE TINYINT UNSIGNED NOT NULL, BJ_OBJECTID "
             "INTEGER UNSIGNED, BJ_OBJECTNAME VARCHAR(255), BJ_PLANID INTEGER UNSIGNED, BJ_STORAGEID INTEGER "
             "UNSIGNED, BJ_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL, BJ_STARTED DATETIME, BJ_FINISHED DATETIME, "
             "BJ_DATASIZE BIGINT, BJ_ARCHIVESIZE BIGINT, BJ_MESSAGE VARCHAR(200), BJ_DELETE TINYINT UNSIGNED DEFAULT "
             "0 NOT NULL, BJ_OPTIONS TEXT, FOREIGN KEY (BJ_BACKUPID) REFERENCES BACKUPS (B_ID) ON DELETE CASCADE, "
             "FOREIGN KEY (BJ_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE RESTRICT, FOREIGN KEY "
             "(BJ_PLANID) REFERENCES BACKUPPLANS (BP_ID) ON DELETE SET NULL, FOREIGN KEY (BJ_STORAGEID) REFERENCES "
             "BACKUPSTORAGE (BST_ID) ON DELETE CASCADE)",
             "INSERT INTO BACKUPJOBS_new (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS, BJ_STARTED, "
             "BJ_FINISHED, BJ_DATASIZE, BJ_ARCHIVESIZE, BJ_MESSAGE, BJ_DELETE, BJ_OPTIONS) SELECT BJ_ID, BJ_BACKUPID, "
             "BJ_CONTRACTID, BJ_TYPE, BJ_STATUS, BJ_STARTED, BJ_FINISHED, BJ_DATASIZE, BJ_ARCHIVESIZE, BJ_MESSAGE, "
             "COALESCE(BJ_DELETE, 0), BJ_OPTIONS FROM BACKUPJOBS",
             {"CREATE INDEX BJ_CONTRACTID_IDX ON BACKUPJOBS (BJ_CONTRACTID)",
              "CREATE INDEX BJ_BACKUPID_IDX ON BACKUPJOBS (BJ_BACKUPID)",
              "CREATE INDEX BJ_OBJECTID_IDX ON BACKUPJOBS (BJ_OBJECTID)"}});
}

// 2.16.2-7: free products with a default key, names of certificates
// found fast, and HSTS per host.
void freeProducts(StepContext& c)
{
    // SD_SSL_HSTS has no default, so existing hosts hold NULL and not 0. SPR_FREE and
    // SPR_KEY_DEFAULT must both exist before the UPDATE below.
    statements(c,
               {"ALTER TABLE SSLPRODUCTS ADD SPR_FREE TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                "CREATE INDEX SCD_NAME_IDX ON SSLCERTDOMAINS (SCD_NAME)",
                "ALTER TABLE SUBDOMAINS ADD SD_SSL_HSTS INTEGER UNSIGNED",
                "ALTER TABLE SSLPRODUCTS ADD SPR_KEY_DEFAULT VARCHAR(32)"});
    // The code 'lets-encrypt' is the one letsEncryptProduct assigns two steps earlier, so this
    // relies on the order of the chain. Products with other codes stay at SPR_FREE 0 and without a
    // default key.
    c.connection.exec("UPDATE SSLPRODUCTS SET SPR_FREE=1, SPR_KEY_DEFAULT='ec-secp384r1' WHERE SPR_CODE IN "
                      "('lets-encrypt', 'lets-encrypt-staging')");
}

// 2.16.2-8, the protected paths and their users.
void protectedPaths(StepContext& c)
{
    // Users and paths are cleaned and rebuilt before the table that links them. The check on
    // PWPATHUSERS then also finds links whose user or path was removed a moment ago because its
    // contract is gone.
    migrating("PWUSERS");
    if (stillToCopy(c, "PWUSERS"))
        forEachId(c, "SELECT PU_ID FROM PWUSERS LEFT JOIN HOSTINGCONTRACTS ON HC_ID=PU_CONTRACTID WHERE HC_ID IS NULL",
                  "PU_ID", "DELETE FROM PWUSERS WHERE PU_ID=:1");
    // PU_ID is copied as it is, which keeps the user numbers in PWPATHUSERS valid. PP_ID is kept
    // for the same reason in the next rebuild.
    rebuild(c,
            {"PWUSERS",
             "CREATE TABLE PWUSERS_new (PU_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, PU_CONTRACTID "
             "INTEGER UNSIGNED NOT NULL, PU_LOGIN VARCHAR(40) NOT NULL, PU_PASSWORD VARCHAR(64) NOT NULL, "
             "PU_CHPASSWDTS DATETIME, PU_UPDATE TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (PU_CONTRACTID) "
             "REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE)",
             "INSERT INTO PWUSERS_new (PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD, PU_CHPASSWDTS, PU_UPDATE) "
             "SELECT PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD, PU_CHPASSWDTS, PU_UPDATE FROM PWUSERS",
             {}});
    migrating("PWPATHS");
    if (stillToCopy(c, "PWPATHS"))
        forEachId(c, "SELECT PP_ID FROM PWPATHS LEFT JOIN HOSTINGCONTRACTS ON HC_ID=PP_CONTRACTID WHERE HC_ID IS NULL",
                  "PP_ID", "DELETE FROM PWPATHS WHERE PP_ID=:1");
    rebuild(c,
            {"PWPATHS",
             "CREATE TABLE PWPATHS_new (PP_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, PP_CONTRACTID "
             "INTEGER UNSIGNED NOT NULL, PP_PATH VARCHAR(255) NOT NULL, PP_TITLE VARCHAR(100) NOT NULL, PP_UPDATE "
             "TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (PP_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) "
             "ON DELETE CASCADE)",
             "INSERT INTO PWPATHS_new (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE, PP_UPDATE) SELECT PP_ID, "
             "PP_CONTRACTID, PP_PATH, PP_TITLE, PP_UPDATE FROM PWPATHS",
             {}});
    migrating("PWPATHUSERS");
    // A link goes when either end is missing. For example, with path 3 present and user 9 gone,
    // PU_ID is NULL in the joined row, and the pair (3, 9) is deleted; links of path 3 to other
    // users stay.
    if (stillToCopy(c, "PWPATHUSERS"))
        forEachPair(c,
                    "SELECT PPU_PATHID, PPU_USERID FROM PWPATHUSERS LEFT JOIN PWPATHS ON PP_ID=PPU_PATHID LEFT JOIN "
                    "PWUSERS ON PU_ID=PPU_USERID WHERE PP_ID IS NULL OR PU_ID IS NULL",
                    "PPU_PATHID", "PPU_USERID", "DELETE FROM PWPATHUSERS WHERE PPU_PATHID=:1 AND PPU_USERID=:2");
    // The link table has no key or index of its own in the new definition. Deleting a path or a
    // user removes the links through the cascades but leaves the other end alone.
    rebuild(c,
            {"PWPATHUSERS",
             "CREATE TABLE PWPATHUSERS_new (PPU_PATHID INTEGER UNSIGNED NOT NULL, PPU_USERID INTEGER UNSIGNED NOT "
             "NULL, PPU_UPDATE TINYINT DEFAULT 0 NOT NULL, FOREIGN KEY (PPU_PATHID) REFERENCES PWPATHS (PP_ID) ON "
             "DELETE CASCADE, FOREIGN KEY (PPU_USERID) REFERENCES PWUSERS (PU_ID) ON DELETE CASCADE)",
             "INSERT INTO PWPATHUSERS_new (PPU_PATHID, PPU_USERID, PPU_UPDATE) SELECT PPU_PATHID, PPU_USERID, "
             "PPU_UPDATE FROM PWPATHUSERS",
             {}});
}

// 2.16.2-8, the PHP templates, their variables and the contracts' values.
void phpSettings(StepContext& c)
{
    // The tables form a chain: templates belong to customers, variables to templates, settings to
    // variables and contracts. They are handled from the top down, so that rows orphaned by one
    // cleaning are caught by the next. A template of a missing customer takes its variables with
    // it, and those take their settings.
    migrating("PHPTEMPLATES");
    if (stillToCopy(c, "PHPTEMPLATES"))
        forEachId(c,
                  "SELECT PT_ID FROM PHPTEMPLATES LEFT JOIN CUSTOMERS ON CUST_ID=PT_CUSTOMERID WHERE CUST_ID IS NULL",
                  "PT_ID", "DELETE FROM PHPTEMPLATES WHERE PT_ID=:1");
    rebuild(c,
            {"PHPTEMPLATES",
             "CREATE TABLE PHPTEMPLATES_new (PT_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
             "PT_CUSTOMERID INTEGER UNSIGNED NOT NULL, PT_NAME VARCHAR(100), PT_CHANGED DATETIME, PT_APPLIED "
             "DATETIME, FOREIGN KEY (PT_CUSTOMERID) REFERENCES CUSTOMERS (CUST_ID) ON DELETE CASCADE)",
             "INSERT INTO PHPTEMPLATES_new (PT_ID, PT_CUSTOMERID, PT_NAME, PT_CHANGED, PT_APPLIED) SELECT PT_ID, "
             "PT_CUSTOMERID, PT_NAME, PT_CHANGED, PT_APPLIED FROM PHPTEMPLATES",
             {}});
    migrating("PHPVARS");
    // The join reads PHPTEMPLATES after its rebuild, so it sees the templates that remain. Run
    // before it, this query would miss variables of a template about to be deleted.
    if (stillToCopy(c, "PHPVARS"))
        forEachId(c, "SELECT PV_ID FROM PHPVARS LEFT JOIN PHPTEMPLATES ON PT_ID=PV_TEMPLATEID WHERE PT_ID IS NULL",
                  "PV_ID", "DELETE FROM PHPVARS WHERE PV_ID=:1");
    rebuild(c,
            {"PHPVARS",
             "CREATE TABLE PHPVARS_new (PV_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, PV_TEMPLATEID "
             "INTEGER UNSIGNED NOT NULL, PV_VARIABLE VARCHAR(100) NOT NULL, PV_TYPE TINYINT UNSIGNED NOT NULL, "
             "PV_UNIT TINYINT UNSIGNED, PV_ORDER INTEGER, PV_DEF_INT BIGINT, PV_DEF_TXT VARCHAR(4096), PV_MODIFY "
             "TINYINT UNSIGNED DEFAULT 0 NOT NULL, PV_MIN BIGINT, PV_MAX BIGINT, PV_VERSION_MIN INTEGER UNSIGNED, "
             "PV_VERSION_MAX INTEGER UNSIGNED, PV_PENDING TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY "
             "(PV_TEMPLATEID) REFERENCES PHPTEMPLATES (PT_ID) ON DELETE CASCADE)",
             "INSERT INTO PHPVARS_new (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_ORDER, PV_DEF_INT, "
             "PV_DEF_TXT, PV_MODIFY, PV_MIN, PV_MAX, PV_VERSION_MIN, PV_VERSION_MAX, PV_PENDING) SELECT PV_ID, "
             "PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_ORDER, PV_DEF_INT, PV_DEF_TXT, PV_MODIFY, PV_MIN, "
             "PV_MAX, PV_VERSION_MIN, PV_VERSION_MAX, PV_PENDING FROM PHPVARS",
             {}});
    migrating("PHPSETTINGS");
    // A setting needs both its variable and its contract. Either one missing puts the pair on the
    // list, and other contracts' values for the same variable are untouched.
    if (stillToCopy(c, "PHPSETTINGS"))
        forEachPair(c,
                    "SELECT PS_PVID, PS_CONTRACTID FROM PHPSETTINGS LEFT JOIN PHPVARS ON PV_ID=PS_PVID LEFT JOIN "
                    "HOSTINGCONTRACTS ON HC_ID=PS_CONTRACTID WHERE PV_ID IS NULL OR HC_ID IS NULL",
                    "PS_PVID", "PS_CONTRACTID", "DELETE FROM PHPSETTINGS WHERE PS_PVID=:1 AND PS_CONTRACTID=:2");
    rebuild(c,
            {"PHPSETTINGS",
             "CREATE TABLE PHPSETTINGS_new (PS_PVID INTEGER UNSIGNED NOT NULL, PS_CONTRACTID INTEGER UNSIGNED NOT "
             "NULL, PS_INT BIGINT, PS_TXT VARCHAR(4096), PS_UNIT TINYINT UNSIGNED, FOREIGN KEY (PS_PVID) "
             "REFERENCES PHPVARS (PV_ID) ON DELETE CASCADE, FOREIGN KEY (PS_CONTRACTID) REFERENCES "
             "HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE)",
             "INSERT INTO PHPSETTINGS_new (PS_PVID, PS_CONTRACTID, PS_INT, PS_TXT, PS_UNIT) SELECT PS_PVID, "
             "PS_CONTRACTID, PS_INT, PS_TXT, PS_UNIT FROM PHPSETTINGS",
             {}});
}

// 2.16.2-8, the application catalogue.
void appCatalogue(StepContext& c)
{
    // APPREPOSOURCE and APPREPO have no foreign keys in their new definitions, so no orphans need
    // to be removed before their copies. APPREPO has to be in place before the versions and texts
    // below, which refer to it by AR_ID.
    migrating("APPREPOSOURCE");
    rebuild(c,
            {"APPREPOSOURCE",
             "CREATE TABLE APPREPOSOURCE_new (AS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AS_URL "
             "VARCHAR(255) NOT NULL, AS_DISABLED TINYINT UNSIGNED DEFAULT 0 NOT NULL)",
             "INSERT INTO APPREPOSOURCE_new (AS_ID, AS_URL, AS_DISABLED) SELECT AS_ID, AS_URL, AS_DISABLED FROM "
             "APPREPOSOURCE",
             {}});
    migrating("APPREPO");
    // AR_REPOSOURCE stays a plain, nullable number: the database does not tie an entry to its
    // source, and deleting a source leaves its entries there.
    rebuild(c,
            {"APPREPO",
             "CREATE TABLE APPREPO_new (AR_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AR_REPOSOURCE "
             "INTEGER UNSIGNED, AR_SOURCEID INTEGER UNSIGNED, AR_REV INTEGER UNSIGNED NOT NULL, AR_NAME "
             "VARCHAR(40) NOT NULL, AR_ICON VARCHAR(40) NOT NULL, AR_DISABLED TINYINT UNSIGNED DEFAULT 0 NOT NULL)",
             "INSERT INTO APPREPO_new (AR_ID, AR_REPOSOURCE, AR_SOURCEID, AR_REV, AR_NAME, AR_ICON, AR_DISABLED) "
             "SELECT AR_ID, AR_REPOSOURCE, AR_SOURCEID, AR_REV, AR_NAME, AR_ICON, AR_DISABLED FROM APPREPO",
             {}});
    migrating("APPVERSIONS");
    // Versions are removed when their catalogue entry is missing. AV_APPID holds an AR_ID of
    // APPREPO, not the APP_ID of an installed application, although the names look alike.
    if (stillToCopy(c, "APPVERSIONS"))
        forEachId(c, "SELECT AV_ID FROM APPVERSIONS LEFT JOIN APPREPO ON AR_ID=AV_APPID WHERE AR_ID IS NULL", "AV_ID",
                  "DELETE FROM APPVERSIONS WHERE AV_ID=:1");
    rebuild(
        c,
        {"APPVERSIONS",
         "CREATE TABLE APPVERSIONS_new (AV_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AV_REV INTEGER "
         "UNSIGNED NOT NULL, AV_APPID INTEGER UNSIGNED NOT NULL, AV_VERSION_STR VARCHAR(15) NOT NULL, "
         "AV_VERSION_MAJOR INTEGER UNSIGNED NOT NULL, AV_VERSION_MINOR INTEGER UNSIGNED, AV_VERSION_PATCH INTEGER "
         "UNSIGNED, AV_VERSION_EXTRA VARCHAR(10), AV_INST_NAME VARCHAR(50) NOT NULL, AV_INST_SHA1 VARCHAR(40) NOT "
         "NULL, AV_INST_VERSION INTEGER UNSIGNED NOT NULL, AV_RELEASEDATE DATETIME NOT NULL, AV_RQ_DB TINYINT "
         "UNSIGNED DEFAULT 0 NOT NULL, AV_RQ_MYSQL_MIN VARCHAR(10), AV_RQ_MYSQL_MAX VARCHAR(10), AV_RQ_PHP_MIN "
         "VARCHAR(10), AV_RQ_PHP_MAX VARCHAR(10), FOREIGN KEY (AV_APPID) REFERENCES APPREPO (AR_ID) ON DELETE "
         "CASCADE)",
         "INSERT INTO APPVERSIONS_new (AV_ID, AV_REV, AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_VERSION_MINOR, "
         "AV_VERSION_PATCH, AV_VERSION_EXTRA, AV_INST_NAME, AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE, "
         "AV_RQ_DB, AV_RQ_MYSQL_MIN, AV_RQ_MYSQL_MAX, AV_RQ_PHP_MIN, AV_RQ_PHP_MAX) SELECT AV_ID, AV_REV, "
         "AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_VERSION_MINOR, AV_VERSION_PATCH, AV_VERSION_EXTRA, "
         "AV_INST_NAME, AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE, AV_RQ_DB, AV_RQ_MYSQL_MIN, "
         "AV_RQ_MYSQL_MAX, AV_RQ_PHP_MIN, AV_RQ_PHP_MAX FROM APPVERSIONS",
         {"CREATE INDEX AV_REV_IDX ON APPVERSIONS (AV_REV)"}});
    migrating("APPTEXTS");
    // As with the versions, AT_APPID is the catalogue entry's number. The two tables don't refer
    // to each other, so their order is free as long as both follow APPREPO.
    if (stillToCopy(c, "APPTEXTS"))
        forEachId(c, "SELECT AT_ID FROM APPTEXTS LEFT JOIN APPREPO ON AR_ID=AT_APPID WHERE AR_ID IS NULL", "AT_ID",
                  "DELETE FROM APPTEXTS WHERE AT_ID=:1");
    rebuild(c,
            {"APPTEXTS",
             "CREATE TABLE APPTEXTS_new (AT_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AT_REV "
             "INTEGER UNSIGNED NOT NULL, AT_APPID INTEGER UNSIGNED NOT NULL, AT_LANG VARCHAR(2) NOT NULL, AT_TITLE "
             "VARCHAR(50) NOT NULL, AT_DESC_SHORT VARCHAR(200), AT_DESC_LONG TEXT, AT_VENDOR_URL VARCHAR(100), "
             "FOREIGN KEY (AT_APPID) REFERENCES APPREPO (AR_ID) ON DELETE CASCADE)",
             "INSERT INTO APPTEXTS_new (AT_ID, AT_REV, AT_APPID, AT_LANG, AT_TITLE, AT_DESC_SHORT, AT_DESC_LONG, "
             "AT_VENDOR_URL) SELECT AT_ID, AT_REV, AT_APPID, AT_LANG, AT_TITLE, AT_DESC_SHORT, AT_DESC_LONG, "
             "AT_VENDOR_URL FROM APPTEXTS",
             {"CREATE INDEX AT_REV_IDX ON APPTEXTS (AT_REV)"}});
}

// 2.16.2-8, the installed applications: one of an entry or contract that
// is gone is removed; one whose database is gone, or belongs to another
// contract, or whose host is gone, stays without it.
void appInstallations(StepContext& c)
{
    migrating("APPS");
    // This table is rebuilt by hand because a column is corrected in the copy between filling and
    // renaming. If APPS is gone and APPS_new is there, an earlier start was cut short between the
    // DROP and the RENAME at the end. The copy was complete by then, so the rename is all that is
    // left. If APPS still exists, the work starts over from it, whatever APPS_new holds.
    if (!stillToCopy(c, "APPS") && hasTable(c, "APPS_new")) {
        c.connection.exec("ALTER TABLE APPS_new RENAME APPS");
        return;
    }
    // An installation cannot exist without its catalogue entry or its contract, as both columns
    // are NOT NULL in the new table. Such rows are deleted, while a missing database or host only
    // clears a column further down.
    forEachId(c,
              "SELECT APP_ID FROM APPS LEFT JOIN APPREPO ON AR_ID=APP_APPID LEFT JOIN HOSTINGCONTRACTS ON "
              "HC_ID=APP_CONTRACTID WHERE AR_ID IS NULL OR HC_ID IS NULL",
              "APP_ID", "DELETE FROM APPS WHERE APP_ID=:1");
    // The contract is compared in the join condition, so a database of another contract counts as
    // no match. An installation of contract 5 with APP_DBID 12, where database 12 belongs to
    // contract 8, gets DB_ID NULL from the join and loses its APP_DBID. Moving the comparison into
    // WHERE would drop those rows from the result instead of finding them.
    forEachId(c,
              "SELECT APP_ID FROM APPS LEFT JOIN DBS ON DB_ID=APP_DBID AND DB_CONTRACTID=APP_CONTRACTID WHERE "
              "APP_DBID IS NOT NULL AND DB_ID IS NULL",
              "APP_ID", "UPDATE APPS SET APP_DBID=NULL WHERE APP_ID=:1");
    // A copy left by an attempt that ended before APPS was dropped may be partly filled. APPS
    // still has all the rows at this point, so the leftover can be thrown away.
    c.connection.exec("DROP TABLE IF EXISTS APPS_new");
    c.connection.exec(
        "CREATE TABLE APPS_new (APP_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, APP_CONTRACTID INTEGER "
        "UNSIGNED NOT NULL, APP_NAME VARCHAR(12) NOT NULL, APP_SUBDOMAINID INTEGER UNSIGNED, APP_APPID INTEGER "
        "UNSIGNED NOT NULL, APP_PATH VARCHAR(200), APP_DBID INTEGER UNSIGNED, APP_STATUS INTEGER DEFAULT 0 NOT NULL, "
        "APP_STATUSMSG VARCHAR(200), APP_LANGUAGE VARCHAR(2), APP_INSTALLURL VARCHAR(100), APP_ADMINURL VARCHAR(100), "
        "FOREIGN KEY (APP_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE, FOREIGN KEY "
        "(APP_SUBDOMAINID) REFERENCES SUBDOMAINS (SD_ID) ON DELETE SET NULL, FOREIGN KEY (APP_APPID) REFERENCES "
        "APPREPO (AR_ID) ON DELETE CASCADE, FOREIGN KEY (APP_DBID) REFERENCES DBS (DB_ID) ON DELETE SET NULL)");
    // Hosts that no longer exist are copied along with the rest. The step runs with foreign keys
    // off, and with them on the insert would be refused for those rows.
    c.connection.exec("INSERT INTO APPS_new (APP_ID, APP_CONTRACTID, APP_NAME, APP_SUBDOMAINID, APP_APPID, APP_PATH, "
                      "APP_DBID, APP_STATUS, APP_STATUSMSG, APP_LANGUAGE, APP_INSTALLURL, APP_ADMINURL) SELECT APP_ID, "
                      "APP_CONTRACTID, APP_NAME, APP_SUBDOMAINID, APP_APPID, APP_PATH, APP_DBID, APP_STATUS, "
                      "APP_STATUSMSG, APP_LANGUAGE, APP_INSTALLURL, APP_ADMINURL FROM APPS");
    // The dangling host numbers are cleared in the copy, where APP_SUBDOMAINID is nullable. This
    // has to happen before APPS is dropped: the restart branch at the top merely renames APPS_new
    // and would keep any row not yet corrected.
    forEachId(c,
              "SELECT APP_ID FROM APPS_new LEFT JOIN SUBDOMAINS ON SD_ID=APP_SUBDOMAINID WHERE APP_SUBDOMAINID IS NOT "
              "NULL AND SD_ID IS NULL",
              "APP_ID", "UPDATE APPS_new SET APP_SUBDOMAINID=NULL WHERE APP_ID=:1");
    // From this statement until the rename, APPS_new holds the only copy of the installations.
    // Nothing that can still change its rows may be placed between the two.
    c.connection.exec("DROP TABLE APPS");
    c.connection.exec("ALTER TABLE APPS_new RENAME APPS");
}

// 2.16.2-8: eleven tables get their references.
void contractTableReferences(StepContext& c)
{
    // The foreign key switch of this step covers all four calls. It matters because tables such as
    // PHPTEMPLATES and APPREPO are dropped and made again while others may refer to them; with
    // foreign keys on, MariaDB refuses such a drop and SQLite deletes the parent's rows first,
    // which sets off the cascades.
    protectedPaths(c);
    phpSettings(c);
    // The catalogue comes before the installations, since APPS refers to APPREPO and is checked
    // against it. The variables of the installations follow in a later step, 2.16-30.
    appCatalogue(c);
    appInstallations(c);
}

// 2.16.2-9: modules, preferences and mail templates get their references
// and keys; the server module is there in every panel.
void modulesAndTemplates(StepContext& c)
{
    // MODULES is first because PREFERENCES refers to it, and MAILTEMPLATES precedes
    // CUSTMAILTEMPLATES for the same reason. MOD_ID is copied, so module numbers stored in other
    // tables keep their meaning.
    migrating("MODULES");
    rebuild(c,
            {"MODULES",
             "CREATE TABLE MODULES_new (MOD_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, MOD_NAME "
             "VARCHAR(30) NOT NULL)",
             "INSERT INTO MODULES_new (MOD_ID, MOD_NAME) SELECT MOD_ID, MOD_NAME FROM MODULES",
             {}});
    // The rebuild commits this row on MariaDB: a step cut short after it
    // finds it at the next start.
    if (!hasRow(c, "SELECT COUNT(*) AS N FROM MODULES WHERE MOD_NAME='mod_server'"))
        c.connection.exec("INSERT INTO MODULES (MOD_ID, MOD_NAME) VALUES (3, 'mod_server')");
    // The server module is in MODULES by now, so preferences with module 3 have a row to refer to.
    migrating("PREFERENCES");
    // One DELETE per missing user removes all of that user's preferences, which is why the query
    // asks for distinct users: 20 orphaned rows of one user give one id, not 20.
    if (stillToCopy(c, "PREFERENCES"))
        forEachId(c,
                  "SELECT DISTINCT PREF_USERID FROM PREFERENCES LEFT JOIN USERS ON U_ID=PREF_USERID WHERE U_ID IS NULL",
                  "PREF_USERID", "DELETE FROM PREFERENCES WHERE PREF_USERID=:1");
    // The unique index covers user, module and key but not PREF_OBJECTID. A user can therefore
    // hold one value per key of a module, whichever object it is for.
    rebuild(c,
            {"PREFERENCES",
             "CREATE TABLE PREFERENCES_new (PREF_USERID INTEGER UNSIGNED NOT NULL, PREF_MODULEID INTEGER UNSIGNED "
             "NOT NULL, PREF_KEYID INTEGER UNSIGNED NOT NULL, PREF_OBJECTID INTEGER UNSIGNED, PREF_VALUE "
             "VARCHAR(64), FOREIGN KEY (PREF_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE, FOREIGN KEY "
             "(PREF_MODULEID) REFERENCES MODULES (MOD_ID) ON DELETE CASCADE)",
             "INSERT INTO PREFERENCES_new (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_OBJECTID, PREF_VALUE) "
             "SELECT PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_OBJECTID, PREF_VALUE FROM PREFERENCES",
             {"CREATE UNIQUE INDEX PREF_IDX ON PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID)"}});
    // Template names become unique with this rebuild. MT_ID is kept, as the customers' own
    // versions in the next table point to it.
    migrating("MAILTEMPLATES");
    rebuild(c,
            {"MAILTEMPLATES",
             "CREATE TABLE MAILTEMPLATES_new (MT_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, MT_NAME "
             "VARCHAR(30) NOT NULL, MT_TITLE VARCHAR(100) NOT NULL, MT_DESCRIPTION TEXT NOT NULL, MT_SUBJECT "
             "VARCHAR(255) NOT NULL, MT_MESSAGE TEXT NOT NULL)",
             "INSERT INTO MAILTEMPLATES_new (MT_ID, MT_NAME, MT_TITLE, MT_DESCRIPTION, MT_SUBJECT, MT_MESSAGE) "
             "SELECT MT_ID, MT_NAME, MT_TITLE, MT_DESCRIPTION, MT_SUBJECT, MT_MESSAGE FROM MAILTEMPLATES",
             {"CREATE UNIQUE INDEX MT_NAME_IDX ON MAILTEMPLATES (MT_NAME)"}});
    migrating("CUSTMAILTEMPLATES");
    // The unique index lets a customer have one version of a template per language. A version goes
    // when either its customer or its template is deleted.
    rebuild(c,
            {"CUSTMAILTEMPLATES",
             "CREATE TABLE CUSTMAILTEMPLATES_new (CMT_CUSTOMERID INTEGER UNSIGNED NOT NULL, CMT_TEMPLATEID INTEGER "
             "UNSIGNED NOT NULL, CMT_LANGUAGE VARCHAR(2) DEFAULT 'en' NOT NULL, CMT_ENABLED TINYINT DEFAULT 0 NOT "
             "NULL, CMT_SUBJECT VARCHAR(255) NOT NULL, CMT_MESSAGE TEXT NOT NULL, FOREIGN KEY (CMT_CUSTOMERID) "
             "REFERENCES CUSTOMERS (CUST_ID) ON DELETE CASCADE, FOREIGN KEY (CMT_TEMPLATEID) REFERENCES "
             "MAILTEMPLATES (MT_ID) ON DELETE CASCADE)",
             "INSERT INTO CUSTMAILTEMPLATES_new (CMT_CUSTOMERID, CMT_TEMPLATEID, CMT_LANGUAGE, CMT_ENABLED, "
             "CMT_SUBJECT, CMT_MESSAGE) SELECT CMT_CUSTOMERID, CMT_TEMPLATEID, CMT_LANGUAGE, CMT_ENABLED, "
             "CMT_SUBJECT, CMT_MESSAGE FROM CUSTMAILTEMPLATES",
             {"CREATE UNIQUE INDEX CMT_IDX ON CUSTMAILTEMPLATES (CMT_CUSTOMERID, CMT_TEMPLATEID, CMT_LANGUAGE)"}});
}

// 2.16-30: an application's variables belong to its installation.
void appVariables(StepContext& c)
{
    // This relies on APPS having its final form since 2.16.2-8, where installations without a
    // contract or catalogue entry were deleted. Their variables are still here and are found by
    // this check.
    migrating("APPVARS");
    if (stillToCopy(c, "APPVARS"))
        forEachId(c, "SELECT DISTINCT AVA_APPID FROM APPVARS LEFT JOIN APPS ON APP_ID=AVA_APPID WHERE APP_ID IS NULL",
                  "AVA_APPID", "DELETE FROM APPVARS WHERE AVA_APPID=:1");
    // The table has no key of its own, so the database does not stop an installation from having
    // the same AVA_KEY twice. Deleting the installation removes its variables.
    rebuild(c,
            {"APPVARS",
             "CREATE TABLE APPVARS_new (AVA_APPID INTEGER UNSIGNED NOT NULL, AVA_KEY VARCHAR(30) NOT NULL, "
             "AVA_TYPE TINYINT NOT NULL, AVA_VALUE VARCHAR(255), FOREIGN KEY (AVA_APPID) REFERENCES APPS (APP_ID) "
             "ON DELETE CASCADE)",
             "INSERT INTO APPVARS_new (AVA_APPID, AVA_KEY, AVA_TYPE, AVA_VALUE) SELECT AVA_APPID, AVA_KEY, "
             "AVA_TYPE, AVA_VALUE FROM APPVARS",
             {}});
}

// 2.16-31: the jobs that order certificates.
void tlsJobs(StepContext& c)
{
    // TJ_PROCESSING is not part of this definition; the next step adds it. A panel at revision
    // 216031 already has the table in this form, so a later column belongs in a later step and not
    // here.
    runStatement(c.driver, c.connection,
                 "CREATE TABLE TLSJOBS (TJ_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, TJ_SSLID INTEGER "
                 "UNSIGNED NOT NULL, TJ_REQUESTED DATETIME NOT NULL, TJ_CHECKED DATETIME, TJ_RETRY DATETIME, TJ_EXPIRE "
                 "DATETIME, TJ_STATUS TINYINT DEFAULT 0 NOT NULL, TJ_MESSAGE TEXT, TJ_DATA TEXT, FOREIGN KEY "
                 "(TJ_SSLID) REFERENCES SSLCERTS (SSL_ID) ON DELETE CASCADE)");
}

// 2.16-32: a host's dynamic DNS account belongs to it; an account of a
// host that is gone is removed with the host's update log.
void dynamicDns(StepContext& c)
{
    migrating("DYNAMICDNS");
    // When DYNAMICDNS is already gone, an earlier start has passed the cleaning and the rebuild
    // takes up from the copy. The accounts cannot be looked up any more in that case.
    if (stillToCopy(c, "DYNAMICDNS")) {
        // forEachId runs one statement per id, but two are needed here, so the list is read
        // directly. The missing hosts must be collected before the first DELETE, because the
        // account rows are what names them.
        const auto gone = rowsOf<uint64_t>(
            c.connection,
            "SELECT DD_SUBDOMAINID FROM DYNAMICDNS LEFT JOIN SUBDOMAINS ON SD_ID=DD_SUBDOMAINID WHERE SD_ID IS NULL",
            [](DB::Row& r) { return r.uint64("DD_SUBDOMAINID"); });
        // For a missing host 42, its account goes first and then its rows in DDLOG. Log rows of a
        // missing host that has no account are not looked for. DDLOG itself is not rebuilt.
        for (uint64_t host : gone)
            for (const char* sql :
                 {"DELETE FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1", "DELETE FROM DDLOG WHERE DL_SUBDOMAINID=:1"}) {
                auto st = c.connection.prepare(sql);
                st->bindUInt64(&host);
                st->execute();
            }
    }
    rebuild(c,
            {"DYNAMICDNS",
             "CREATE TABLE DYNAMICDNS_new (DD_SUBDOMAINID INTEGER UNSIGNED NOT NULL, DD_LOGIN VARCHAR(64) NOT NULL, "
             "DD_PASSWORD VARCHAR(64) NOT NULL, DD_TTL INTEGER NOT NULL, DD_UPDATEMAIL VARCHAR(255), DD_LOGPOS "
             "INTEGER UNSIGNED, FOREIGN KEY (DD_SUBDOMAINID) REFERENCES SUBDOMAINS (SD_ID) ON DELETE CASCADE)",
             "INSERT INTO DYNAMICDNS_new (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL, DD_UPDATEMAIL, DD_LOGPOS) "
             "SELECT DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL, DD_UPDATEMAIL, DD_LOGPOS FROM DYNAMICDNS",
             {}});
    // This column completes the table made by 2.16-31 and has no link to the dynamic DNS accounts;
    // it is here because it belongs to the same revision.
    runStatement(c.driver, c.connection, "ALTER TABLE TLSJOBS ADD TJ_PROCESSING DATETIME");
}

// 2.16-33: the files that prove a certificate's names belong to their
// certificate and server; those of a certificate or server that is gone
// are removed.
void fileValidation(StepContext& c)
{
    migrating("SSLFILEAUTH");
    if (stillToCopy(c, "SSLFILEAUTH")) {
        // Two separate passes are used because a row can lose its certificate, its server or both.
        // A row with NULL in one column is kept as far as that column is concerned. A row that
        // lacks both is deleted by the first pass, so the second no longer sees it.
        forEachId(
            c,
            "SELECT DISTINCT SFA_SSLID FROM SSLFILEAUTH LEFT JOIN SSLCERTS ON SSL_ID=SFA_SSLID WHERE SFA_SSLID IS "
            "NOT NULL AND SSL_ID IS NULL",
            "SFA_SSLID", "DELETE FROM SSLFILEAUTH WHERE SFA_SSLID=:1");
        forEachId(c,
                  "SELECT DISTINCT SFA_SERVERID FROM SSLFILEAUTH LEFT JOIN SERVERS ON SRV_ID=SFA_SERVERID WHERE "
                  "SFA_SERVERID IS NOT NULL AND SRV_ID IS NULL",
                  "SFA_SERVERID", "DELETE FROM SSLFILEAUTH WHERE SFA_SERVERID=:1");
    }
    // Later deletions differ from the cleaning above. Deleting a certificate sets SFA_SSLID to
    // NULL and keeps the row with its file and path, whereas deleting a server removes the row.
    rebuild(c,
            {"SSLFILEAUTH",
             "CREATE TABLE SSLFILEAUTH_new (SFA_SSLID INTEGER UNSIGNED, SFA_NAME VARCHAR(255) NOT NULL, SFA_FILE "
             "VARCHAR(200) NOT NULL, SFA_PATH VARCHAR(200) NOT NULL, SFA_CONTENT TEXT NOT NULL, SFA_CREATED DATETIME "
             "NOT NULL, SFA_CONFIRMED DATETIME, SFA_ERROR TINYINT UNSIGNED DEFAULT 0 NOT NULL, SFA_DELETE TINYINT "
             "UNSIGNED DEFAULT 0 NOT NULL, SFA_SERVERID INTEGER UNSIGNED, FOREIGN KEY (SFA_SSLID) REFERENCES SSLCERTS "
             "(SSL_ID) ON DELETE SET NULL, FOREIGN KEY (SFA_SERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE CASCADE)",
             "INSERT INTO SSLFILEAUTH_new (SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, SFA_CONTENT, SFA_CREATED, "
             "SFA_CONFIRMED, SFA_ERROR, SFA_DELETE, SFA_SERVERID) SELECT SFA_SSLID, SFA_NAME, SFA_FILE, SFA_PATH, "
             "SFA_CONTENT, SFA_CREATED, SFA_CONFIRMED, SFA_ERROR, SFA_DELETE, SFA_SERVERID FROM SSLFILEAUTH",
             {}});
}

// 2.16-34: restore jobs in their new form; the former ones are not kept.
// A step cut short after the drop, where that commits by itself, finds no
// table to drop at the next start and makes it.
void restoreJobs(StepContext& c)
{
    // Unlike the rebuilds, this has no copy and no T_new table, so there is nothing to recover
    // after an interruption. IF EXISTS lets the drop pass on a second start.
    c.connection.exec("DROP TABLE IF EXISTS RESTOREJOBS");
    // A restore job must name a backup job and disappears with it, so the references made in
    // 2.16.2-6 have to be in place first. Deleting the user only clears RJ_USERID. RJ_BACKUPID has
    // no foreign key and can keep the number of a backup that is gone.
    c.connection.exec(
        "CREATE TABLE RESTOREJOBS (RJ_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, RJ_BACKUPID INTEGER "
        "UNSIGNED, RJ_BACKUPJOBID INTEGER UNSIGNED NOT NULL, RJ_USERID INTEGER UNSIGNED, RJ_TYPE TINYINT UNSIGNED NOT "
        "NULL, RJ_CREATED DATETIME NOT NULL, RJ_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL, RJ_STARTED DATETIME, "
        "RJ_FINISHED DATETIME, RJ_MESSAGE VARCHAR(200), RJ_NOTIFY TINYINT UNSIGNED DEFAULT 0 NOT NULL, RJ_NOTIFYADDR "
        "VARCHAR(255), RJ_OPTIONS VARCHAR(255), RJ_USER VARCHAR(64), RJ_PASSWORD VARCHAR(64), RJ_USERSTATUS TINYINT "
        "UNSIGNED DEFAULT 0 NOT NULL, RJ_DESTINATION VARCHAR(255), FOREIGN KEY (RJ_BACKUPJOBID) REFERENCES BACKUPJOBS "
        "(BJ_ID) ON DELETE CASCADE, FOREIGN KEY (RJ_USERID) REFERENCES USERS (U_ID) ON DELETE SET NULL)");
}

} // namespace

// The third value of each row repeats the number of the row above, and the first row continues
// from 215013, the last step of the 2014 range. A database at 216010 lies between 216006 and
// 216020 and so enters at 2.16.2-0. A new step goes at the end with the last number as its
// previous one. The flag is true for 2.16.2-8, 2.16.2-9 and 2.16-30, which run with foreign keys
// off. The S_UUID column of 2.16.0-5 already exists in a SESSIONS table rebuilt by 2.15.1-1.
std::vector<Step> steps2016a()
{
    // Each step adds its columns in the schema file's form: an upgraded
    // panel's columns then equal a new one's.
    return {
        {216000, "2.16.0-0", 215013, false, dnssecReference},
        {216001, "2.16.0-1", 216000, false, serverRightsOnServers},
        {216002, "2.16.0-2", 216001, false,
         [](StepContext& c) { runStatement(c.driver, c.connection, "ALTER TABLE DBS ADD DB_STAT_TS DATETIME"); }},
        {216003, "2.16.0-3", 216002, false,
         [](StepContext& c) {
             // Neither column has a default, so existing plans and contracts hold NULL until a
             // value is set.
             statements(c,
                        {"ALTER TABLE HOSTINGPLANS ADD HP_MINISITES TINYINT UNSIGNED",
                         "ALTER TABLE HOSTINGCONTRACTS ADD HC_MINISITES TINYINT UNSIGNED"});
         }},
        {216004, "2.16.0-4", 216003, false, mailLimits},
        {216005, "2.16.0-5", 216004, false,
         [](StepContext& c) { runStatement(c.driver, c.connection, "ALTER TABLE SESSIONS ADD S_UUID VARCHAR(40)"); }},
        {216006, "2.16.0-6", 216005, false, serverRightsOnServers},
        {216020, "2.16.2-0", 216006, false,
         [](StepContext& c) {
             // Storages already in the table start with status 0 and no message.
             statements(c,
                        {"ALTER TABLE BACKUPSTORAGE ADD BST_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                         "ALTER TABLE BACKUPSTORAGE ADD BST_MESSAGE VARCHAR(255)"});
         }},
        {216021, "2.16.2-1", 216020, false, mailSpool},
        {216022, "2.16.2-2", 216021, false, certificateProviders},
        {216023, "2.16.2-3", 216022, false,
         [](StepContext& c) {
             // SP_AUTOREGISTER is 0 for existing providers, so none of them is switched to it by
             // the upgrade.
             statements(c,
                        {"ALTER TABLE SSLPROVIDERS ADD SP_LOGO_DARK VARCHAR(64)",
                         "ALTER TABLE SSLPROVIDERS ADD SP_WEBSITE VARCHAR(255)",
                         "ALTER TABLE SSLPROVIDERS ADD SP_AUTOREGISTER TINYINT UNSIGNED DEFAULT 0 NOT NULL"});
         }},
        {216024, "2.16.2-4", 216023, false,
         [](StepContext& c) {
             // Both columns start as NULL. They extend SP_CONFIG, which 2.16.2-2 added, and leave
             // its content unchanged.
             statements(c,
                        {"ALTER TABLE SSLPROVIDERS ADD SP_CONFIG_TS DATETIME",
                         "ALTER TABLE SSLPROVIDERS ADD SP_CFG_NEWACCOUNT TEXT"});
         }},
        {216025, "2.16.2-5", 216024, false, letsEncryptProduct},
        {216026, "2.16.2-6", 216025, false, backupJobReferences},
        {216027, "2.16.2-7", 216026, false, freeProducts},
        {216028, "2.16.2-8", 216027, true, contractTableReferences},
        {216029, "2.16.2-9", 216028, true, modulesAndTemplates},
        {216030, "2.16-30", 216029, true, appVariables},
        {216031, "2.16-31", 216030, false, tlsJobs},
        {216032, "2.16-32", 216031, false, dynamicDns},
        {216033, "2.16-33", 216032, false, fileValidation},
        {216034, "2.16-34", 216033, false, restoreJobs},
    };
}

} // namespace upgrade
