/*
 * Takes a panel database through the revisions 2.17.0-3 to 2.19.3-1, one function or lambda per
 * step, and joins these steps with the older ranges into the chain that steps() returns. A step
 * gets a StepContext with the driver, the connection and the caller's repairs, changes the schema
 * and mends or moves the rows that the new schema concerns. Schema changes go through
 * runStatement, rebuild() or a look at the existing tables and columns, because on MariaDB they
 * commit by themselves and a step cut short has to run again. Table definitions are those of the
 * step's own revision, so the steps depend on their order.
 */
#include "server/Maintenance/UpgradeSteps.h"

#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeStepSupport.h"
#include "server/Maintenance/UpgradePatches.h"
#include "server/Maintenance/UpgradeStepSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <utility>

namespace upgrade {

namespace {

// 2.17.0-3: a reseller's panel is served with a certificate of its own.
// The SMTP host and password are as wide as the schema keeps them: the
// password is stored encrypted, longer than the text it hides.
void resellerCertificates(StepContext& c)
{
    // RES_TLSID refers to SSLCERTS, and the portable dialect adds no column with a reference, so
    // the table is made anew. The copy does not name RES_TLSID: each reseller starts with NULL
    // there. When changing the lists, keep both halves of the copy in the same order; a nullable
    // column left out would lose its values without an error.
    rebuild(
        c,
        {"RESELLERS",
         "CREATE TABLE RESELLERS_new (RES_CUSTOMERID INTEGER UNSIGNED NOT NULL, RES_MAILSENDERNAME VARCHAR(128), "
         "RES_MAILSENDER VARCHAR(128), RES_MAILFOOTER TEXT, RES_MAIL_METHOD TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
         "RES_SMTP_HOST VARCHAR(255), RES_SMTP_USER VARCHAR(128), RES_SMTP_PASSWORD VARCHAR(255), RES_SMTP_PORT "
         "INTEGER UNSIGNED, RES_SMTP_ENCRYPT TINYINT UNSIGNED DEFAULT 0 NOT NULL, RES_LOGO VARCHAR(128), RES_LOGO_SVG "
         "VARCHAR(128), RES_LOGINLOGO TINYINT UNSIGNED DEFAULT 0 NOT NULL, RES_CUSTIDPREFIX VARCHAR(10), "
         "RES_CUSTIDSTART BIGINT, RES_CUSTIDINCREMENT INTEGER UNSIGNED, RES_CUSTIDRANDOM TINYINT UNSIGNED DEFAULT 0 "
         "NOT NULL, RES_CONTIDPREFIX VARCHAR(10), RES_CONTIDSTART INTEGER UNSIGNED, RES_CONTIDINCREMENT INTEGER "
         "UNSIGNED, RES_CONTIDRANDOM TINYINT UNSIGNED DEFAULT 0 NOT NULL, RES_USERPREFIX VARCHAR(10), RES_FTPPREFIX "
         "VARCHAR(10), RES_DBPREFIX VARCHAR(10), RES_TLSID INTEGER UNSIGNED, PRIMARY KEY (RES_CUSTOMERID), FOREIGN KEY"
         " (RES_CUSTOMERID) REFERENCES CUSTOMERS (CUST_ID) ON DELETE CASCADE, FOREIGN KEY (RES_TLSID) REFERENCES "
         "SSLCERTS (SSL_ID) ON DELETE SET NULL)",
         "INSERT INTO RESELLERS_new (RES_CUSTOMERID, RES_MAILSENDERNAME, RES_MAILSENDER, RES_MAILFOOTER, "
         "RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_USER, RES_SMTP_PASSWORD, RES_SMTP_PORT, RES_SMTP_ENCRYPT, RES_LOGO,"
         " RES_LOGO_SVG, RES_LOGINLOGO, RES_CUSTIDPREFIX, RES_CUSTIDSTART, RES_CUSTIDINCREMENT, RES_CUSTIDRANDOM, "
         "RES_CONTIDPREFIX, RES_CONTIDSTART, RES_CONTIDINCREMENT, RES_CONTIDRANDOM, RES_USERPREFIX, RES_FTPPREFIX, "
         "RES_DBPREFIX) SELECT RES_CUSTOMERID, RES_MAILSENDERNAME, RES_MAILSENDER, RES_MAILFOOTER, RES_MAIL_METHOD, "
         "RES_SMTP_HOST, RES_SMTP_USER, RES_SMTP_PASSWORD, RES_SMTP_PORT, RES_SMTP_ENCRYPT, RES_LOGO, RES_LOGO_SVG, "
         "RES_LOGINLOGO, RES_CUSTIDPREFIX, RES_CUSTIDSTART, RES_CUSTIDINCREMENT, RES_CUSTIDRANDOM, RES_CONTIDPREFIX, "
         "RES_CONTIDSTART, RES_CONTIDINCREMENT, RES_CONTIDRANDOM, RES_USERPREFIX, RES_FTPPREFIX, RES_DBPREFIX FROM "
         "RESELLERS",
         {}});
}

// 2.17.0-4: the news the panel shows, from feeds; the panel's own feed
// (its address a setting, empty until one is set, as in a new panel).
void news(StepContext& c)
{
    // NEWSFEEDS comes before the other tables because NEWS refers to it. A table or index that an
    // earlier, interrupted run made is passed over.
    for (const char* sql : {
             "CREATE TABLE NEWSFEEDS (NF_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, NF_CUSTOMERID "
             "INTEGER "
             "UNSIGNED NOT NULL, NF_ENABLED TINYINT UNSIGNED DEFAULT 0 NOT NULL, NF_KEY VARCHAR(50) NOT NULL, NF_URL "
             "VARCHAR(255), NF_REFRESH INTEGER UNSIGNED DEFAULT 86400 NOT NULL, NF_LAST_UPDATE_TS DATETIME, "
             "NF_LAST_ERROR_TS DATETIME, NF_LAST_ERROR_MSG VARCHAR(255), FOREIGN KEY (NF_CUSTOMERID) REFERENCES "
             "CUSTOMERS (CUST_ID) ON DELETE CASCADE)",
             "CREATE UNIQUE INDEX NF_CUSTOMERID_KEY_IDX ON NEWSFEEDS (NF_CUSTOMERID, NF_KEY)",
         })
        runStatement(c.driver, c.connection, sql);
    // The schema changes that follow commit this row on MariaDB. If the step is then cut short,
    // the next start finds the row, and a second insert would fail on the primary key. The feed
    // belongs to customer 1, which has to exist for the foreign key.
    if (!hasRow(c, "SELECT COUNT(*) AS N FROM NEWSFEEDS WHERE NF_ID=1"))
        c.connection.exec("INSERT INTO NEWSFEEDS (NF_ID, NF_CUSTOMERID, NF_ENABLED, NF_KEY, NF_URL, NF_REFRESH) VALUES "
                          "(1, 1, 1, 'Quintovale', '', 86400)");
    // NEWS goes first, since both the texts and the confirmations refer to it and disappear with
    // their news item. NEWSCONTENT has no key yet; step 2.17.0-5 adds the unique index over news
    // item and language.
    for (const char* sql : {
             "CREATE TABLE NEWS (N_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, N_FEEDID INTEGER UNSIGNED "
             "NOT NULL, N_KEY VARCHAR(50) NOT NULL, N_START DATETIME NOT NULL, N_END DATETIME, N_EXPIRE DATETIME, "
             "N_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, N_SEVERITY TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
             "N_CONFIRMABLE TINYINT UNSIGNED DEFAULT 1 NOT NULL, N_INHERIT TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
             "N_USERFILTER TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (N_FEEDID) REFERENCES NEWSFEEDS (NF_ID) ON "
             "DELETE CASCADE)",
             "CREATE UNIQUE INDEX N_FEEDID_KEY_IDX ON NEWS (N_FEEDID, N_KEY)",
             "CREATE INDEX N_START_IDX ON NEWS (N_START)",
             "CREATE TABLE NEWSCONTENT (NC_NEWSID INTEGER UNSIGNED NOT NULL, NC_LANGUAGE VARCHAR(2) NOT NULL, NC_TITLE "
             "VARCHAR(200) NOT NULL, NC_TEXT TEXT NOT NULL, FOREIGN KEY (NC_NEWSID) REFERENCES NEWS (N_ID) ON DELETE "
             "CASCADE)",
             "CREATE TABLE NEWSCONFIRMATION (NCF_NEWSID INTEGER UNSIGNED NOT NULL, NCF_USERID INTEGER UNSIGNED NOT "
             "NULL, NCF_TS DATETIME NOT NULL, FOREIGN KEY (NCF_NEWSID) REFERENCES NEWS (N_ID) ON DELETE CASCADE, "
             "FOREIGN KEY (NCF_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE)",
         })
        runStatement(c.driver, c.connection, sql);
}

// 2.17.0-6: one forward of a mailbox to an address, per removal mark. A
// forward the former table held twice is kept once: the copy would fail
// on the new key otherwise.
void mailForwardKey(StepContext& c)
{
    // DISTINCT covers the same three columns as the new key, so what it returns cannot collide.
    // Two rows (5, x, 0) become one, while (5, x, 0) and (5, x, 1) are both kept, as the removal
    // mark is part of the key.
    rebuild(c,
            {"MAILFORWARDS",
             "CREATE TABLE MAILFORWARDS_new (MF_MAILBOXID INTEGER UNSIGNED NOT NULL, MF_ADDRESS VARCHAR(255) NOT "
             "NULL, MF_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL, PRIMARY KEY (MF_MAILBOXID, MF_ADDRESS, "
             "MF_DELETE), FOREIGN KEY (MF_MAILBOXID) REFERENCES MAILBOXES (MB_ID) ON DELETE CASCADE)",
             "INSERT INTO MAILFORWARDS_new (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) SELECT DISTINCT MF_MAILBOXID, "
             "MF_ADDRESS, MF_DELETE FROM MAILFORWARDS",
             {}});
}

// 2.17.0-8: a contract names its main host; screenshots of the hosts.
// Copied with every reference the contracts have, so that rows whose
// referenced row is gone are kept (foreign keys are off for the step).
void mainDomains(StepContext& c)
{
    // Stands outside the rebuild and is skipped when the table exists, so a run cut short during
    // the rebuild below can pass this point again.
    runStatement(
        c.driver, c.connection,
        "CREATE TABLE SCREENSHOTS (S_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, S_SUBDOMAINID INTEGER "
        "UNSIGNED, S_FILENAME VARCHAR(200), S_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL, S_CREATED DATETIME NOT NULL, "
        "S_FETCHED DATETIME, S_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL, S_MESSAGE VARCHAR(200), FOREIGN KEY "
        "(S_SUBDOMAINID) REFERENCES SUBDOMAINS (SD_ID) ON DELETE SET NULL)");
    // HC_MAINDOMAIN is absent from the copy, so each contract starts without a main host. HC_ID is
    // copied as it is, because other tables refer to contracts by it. The indexes come last: they
    // went with the old table, and SQLite keeps index names unique across the database, so their
    // names are free only after the drop.
    rebuild(
        c,
        {"HOSTINGCONTRACTS",
         "CREATE TABLE HOSTINGCONTRACTS_new (HC_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, HC_SERVERID "
         "INTEGER UNSIGNED, HC_MAILSERVERID INTEGER UNSIGNED, HC_DBSERVERID INTEGER UNSIGNED, HC_RCID INTEGER "
         "UNSIGNED, HC_RCIDROOT INTEGER UNSIGNED, HC_RCIDLEFT INTEGER UNSIGNED, HC_RCIDRIGHT INTEGER UNSIGNED, "
         "HC_CUSTOMERID INTEGER UNSIGNED NOT NULL, HC_OWNERID INTEGER UNSIGNED, HC_NAME VARCHAR(64) NOT NULL, HC_SORT1"
         " VARCHAR(64), HC_SORT2 BIGINT UNSIGNED, HC_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL, HC_PLANID INTEGER "
         "UNSIGNED, HC_DIFFERING TINYINT UNSIGNED DEFAULT 0 NOT NULL, HC_MAXCUSTOMERS INTEGER, HC_RESALEABLE TINYINT, "
         "HC_MAXUSERS INTEGER, HC_WEBSPACE INTEGER, HC_TRAFFIC INTEGER, HC_EXTDOMAINS INTEGER, HC_SUBDOMAINS INTEGER, "
         "HC_DNSEDIT TINYINT UNSIGNED, HC_DYNDNS INTEGER, HC_MAILBOXES INTEGER, HC_MAILADDRS INTEGER, HC_MAILQUOTA "
         "INTEGER, HC_MAILLIMIT_HOUR INTEGER, HC_PHP TINYINT UNSIGNED, HC_PHP_RESTRICTED TINYINT UNSIGNED, HC_CGI "
         "TINYINT UNSIGNED, HC_SSI TINYINT UNSIGNED, HC_SSL TINYINT UNSIGNED, HC_DATABASES INTEGER, HC_DBEXTACCESS "
         "TINYINT UNSIGNED, HC_FTPACCOUNTS INTEGER, HC_SHELLACCESS TINYINT UNSIGNED, HC_CRONJOBS INTEGER, HC_APPS "
         "INTEGER, HC_COMMENT VARCHAR(100), HC_PATH VARCHAR(128), HC_GROUPNAME VARCHAR(64), HC_STATSSOFTWARE TINYINT "
         "UNSIGNED, HC_STATSSUBDOMAINID INTEGER UNSIGNED, HC_STATSUSER VARCHAR(64), HC_STATSPASSWD VARCHAR(64), "
         "HC_STATSLANG VARCHAR(2), HC_DELETED TINYINT UNSIGNED DEFAULT 0 NOT NULL, HC_CREATED DATETIME, HC_MODIFIED "
         "DATETIME, HC_IPGROUPID INTEGER UNSIGNED, HC_REFRESHCFG INTEGER UNSIGNED, HC_ERRORLOG DATETIME, "
         "HC_LR_CONDTYPE TINYINT UNSIGNED, HC_LR_CONDVALUE INTEGER UNSIGNED, HC_LR_CMP TINYINT UNSIGNED, HC_LR_DELTYPE"
         " TINYINT UNSIGNED, HC_LR_DELVALUE INTEGER UNSIGNED, HC_UPDATESTATUS INTEGER UNSIGNED, HC_LOG_FILTERV4 "
         "TINYINT UNSIGNED, HC_LOG_FILTERV6 TINYINT UNSIGNED, HC_DNSSETID INTEGER UNSIGNED, HC_LOCKED INTEGER UNSIGNED"
         " DEFAULT 0 NOT NULL, HC_SITEBUILDER_ID INTEGER UNSIGNED, HC_SITEBUILDER_LIMIT INTEGER, "
         "HC_SITEBUILDER_LICENSEID INTEGER UNSIGNED, HC_BACKUP_MANUAL INTEGER, HC_BACKUP_WAIT INTEGER UNSIGNED, HC_API"
         " TINYINT UNSIGNED, HC_MINISITES TINYINT UNSIGNED, HC_MAINDOMAIN INTEGER UNSIGNED, FOREIGN KEY (HC_SERVERID) "
         "REFERENCES SERVERS (SRV_ID) ON DELETE SET NULL, FOREIGN KEY (HC_MAILSERVERID) REFERENCES SERVERS (SRV_ID) ON"
         " DELETE SET NULL, FOREIGN KEY (HC_DBSERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE SET NULL, FOREIGN KEY "
         "(HC_CUSTOMERID) REFERENCES CUSTOMERS (CUST_ID) ON DELETE RESTRICT, FOREIGN KEY (HC_OWNERID) REFERENCES "
         "CUSTOMERS (CUST_ID) ON DELETE SET NULL, FOREIGN KEY (HC_PLANID) REFERENCES HOSTINGPLANS (HP_ID) ON DELETE "
         "RESTRICT, FOREIGN KEY (HC_DNSSETID) REFERENCES DNSTEMPLATES (DT_ID) ON DELETE SET NULL, FOREIGN KEY "
         "(HC_MAINDOMAIN) REFERENCES SUBDOMAINS (SD_ID) ON DELETE SET NULL)",
         "INSERT INTO HOSTINGCONTRACTS_new (HC_ID, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID, HC_RCID, HC_RCIDROOT, "
         "HC_RCIDLEFT, HC_RCIDRIGHT, HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_SORT1, HC_SORT2, HC_STATUS, HC_PLANID, "
         "HC_DIFFERING, HC_MAXCUSTOMERS, HC_RESALEABLE, HC_MAXUSERS, HC_WEBSPACE, HC_TRAFFIC, HC_EXTDOMAINS, "
         "HC_SUBDOMAINS, HC_DNSEDIT, HC_DYNDNS, HC_MAILBOXES, HC_MAILADDRS, HC_MAILQUOTA, HC_MAILLIMIT_HOUR, HC_PHP, "
         "HC_PHP_RESTRICTED, HC_CGI, HC_SSI, HC_SSL, HC_DATABASES, HC_DBEXTACCESS, HC_FTPACCOUNTS, HC_SHELLACCESS, "
         "HC_CRONJOBS, HC_APPS, HC_COMMENT, HC_PATH, HC_GROUPNAME, HC_STATSSOFTWARE, HC_STATSSUBDOMAINID, "
         "HC_STATSUSER, HC_STATSPASSWD, HC_STATSLANG, HC_DELETED, HC_CREATED, HC_MODIFIED, HC_IPGROUPID, "
         "HC_REFRESHCFG, HC_ERRORLOG, HC_LR_CONDTYPE, HC_LR_CONDVALUE, HC_LR_CMP, HC_LR_DELTYPE, HC_LR_DELVALUE, "
         "HC_UPDATESTATUS, HC_LOG_FILTERV4, HC_LOG_FILTERV6, HC_DNSSETID, HC_LOCKED, HC_SITEBUILDER_ID, "
         "HC_SITEBUILDER_LIMIT, HC_SITEBUILDER_LICENSEID, HC_BACKUP_MANUAL, HC_BACKUP_WAIT, HC_API, HC_MINISITES) "
         "SELECT HC_ID, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID, HC_RCID, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, "
         "HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_SORT1, HC_SORT2, HC_STATUS, HC_PLANID, HC_DIFFERING, HC_MAXCUSTOMERS,"
         " HC_RESALEABLE, HC_MAXUSERS, HC_WEBSPACE, HC_TRAFFIC, HC_EXTDOMAINS, HC_SUBDOMAINS, HC_DNSEDIT, HC_DYNDNS, "
         "HC_MAILBOXES, HC_MAILADDRS, HC_MAILQUOTA, HC_MAILLIMIT_HOUR, HC_PHP, HC_PHP_RESTRICTED, HC_CGI, HC_SSI, "
         "HC_SSL, HC_DATABASES, HC_DBEXTACCESS, HC_FTPACCOUNTS, HC_SHELLACCESS, HC_CRONJOBS, HC_APPS, HC_COMMENT, "
         "HC_PATH, HC_GROUPNAME, HC_STATSSOFTWARE, HC_STATSSUBDOMAINID, HC_STATSUSER, HC_STATSPASSWD, HC_STATSLANG, "
         "HC_DELETED, HC_CREATED, HC_MODIFIED, HC_IPGROUPID, HC_REFRESHCFG, HC_ERRORLOG, HC_LR_CONDTYPE, "
         "HC_LR_CONDVALUE, HC_LR_CMP, HC_LR_DELTYPE, HC_LR_DELVALUE, HC_UPDATESTATUS, HC_LOG_FILTERV4, "
         "HC_LOG_FILTERV6, HC_DNSSETID, HC_LOCKED, HC_SITEBUILDER_ID, HC_SITEBUILDER_LIMIT, HC_SITEBUILDER_LICENSEID, "
         "HC_BACKUP_MANUAL, HC_BACKUP_WAIT, HC_API, HC_MINISITES FROM HOSTINGCONTRACTS",
         {"CREATE INDEX HOSTINGCONTRACTS_SERVERID_IDX ON HOSTINGCONTRACTS (HC_SERVERID)",
          "CREATE INDEX HOSTINGCONTRACTS_CUSTOMERID_IDX ON HOSTINGCONTRACTS (HC_CUSTOMERID)",
          "CREATE INDEX HOSTINGCONTRACTS_RCID_IDX ON HOSTINGCONTRACTS (HC_RCID)",
          "CREATE INDEX HOSTINGCONTRACTS_RCIDROOT_IDX ON HOSTINGCONTRACTS (HC_RCIDROOT)",
          "CREATE INDEX HOSTINGCONTRACTS_NAME_IDX ON HOSTINGCONTRACTS (HC_NAME)",
          "CREATE INDEX HOSTINGCONTRACTS_ERRORLOG_IDX ON HOSTINGCONTRACTS (HC_ERRORLOG)"}});
}

// 2.18.0-0: the publication of a key's DS record has a time of its own,
// until now the key's.
void dsPublication(StepContext& c)
{
    // The column has to exist before the update can fill it; on a repeated run the statement is
    // skipped and the update writes the same values again. A key whose DS_PUBLISH is NULL gets
    // NULL here too, and step 2.18.1-0 later passes over such keys.
    runStatement(c.driver, c.connection, "ALTER TABLE DNSSEC ADD DS_DSPUBLISH DATETIME");
    c.connection.exec("UPDATE DNSSEC SET DS_DSPUBLISH=DS_PUBLISH");
}

// 2.18.0-1: contracts inherit their servers; resellers show a notice.
void inheritedServersAndNotices(StepContext& c)
{
    // Fills in servers only where a contract has NULL, so it does no harm that patch 3.03.01 runs
    // the same pass again on a database that comes through this step.
    inheritServers(c.connection);
    runStatement(c.driver, c.connection,
                 "ALTER TABLE RESELLERS ADD RES_NOTIFICATION_ENABLED TINYINT DEFAULT 0 NOT NULL");
    runStatement(c.driver, c.connection, "ALTER TABLE RESELLERS ADD RES_NOTIFICATION_TEXT TEXT");
}

// 2.18.0-2: the certificate accounts are copied again from the ACME
// accounts, by the object that owns them.
void tlsAccountReset(StepContext& c)
{
    // Checked here so that the log names what is missing; calling an empty std::function would
    // throw std::bad_function_call instead. The exception ends the upgrade at this step, with the
    // revision still at 2.18.0-1.
    if (!c.repairs.tlsAccountReset)
        throw std::logic_error("the schema upgrade was started without the reset of the certificate accounts");
    c.repairs.tlsAccountReset(c.connection);
}

// Before 2.18.0-3, in a transaction of its own: the provider (customer 1)
// is a reseller with the numbering a new installation has.
void defaultReseller(StepContext& c)
{
    const auto have = rowsOf<uint64_t>(c.connection, "SELECT COUNT(*) AS N FROM RESELLERS WHERE RES_CUSTOMERID=1",
                                       [](DB::Row& r) { return r.uint64("N"); });
    // A provider that is a reseller already keeps its numbering and prefixes. The same test lets
    // the insert be passed over at the next start when this transaction was committed but 2.18.0-3
    // itself failed.
    if (!have.empty() && have.front() > 0)
        return;
    // Columns not named here take their table defaults or NULL. The foreign key of RESELLERS
    // requires that customer 1 exists.
    c.connection.exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CUSTIDSTART, RES_CUSTIDINCREMENT, RES_CONTIDPREFIX, "
                      "RES_CONTIDSTART, RES_CONTIDINCREMENT, RES_CONTIDRANDOM, RES_USERPREFIX, RES_FTPPREFIX, "
                      "RES_DBPREFIX) VALUES (1, 1, 1, 'web', 1, 10, 1, '%c-', '%c-', '%cdb')");
}

// 2.18.0-3: site builders become extensions. Every site points to the
// placeholder configuration 1 until the site-builder migration at start
// gives it its own; its former domain is not kept, the migration takes it
// from the former site rows.
void siteBuilderExtensions(StepContext& c)
{
    // EXTENSIONS comes first because EXTENSIONCONFIGS refers to it. Both tables and their rows
    // numbered 1 have to be there before the sites are copied, since the copy points each site to
    // configuration 1.
    for (const char* sql :
         {"CREATE TABLE EXTENSIONS (E_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, E_NAME VARCHAR(200) NOT "
          "NULL, E_TYPE VARCHAR(200) NOT NULL, E_VERSION VARCHAR(20) NOT NULL, E_COMMAND VARCHAR(200) NOT NULL, "
          "E_DESCRIPTION TEXT NOT NULL, E_LOGO VARCHAR(200) NOT NULL, E_LOGODARK VARCHAR(200) NOT NULL, E_VENDORURL "
          "VARCHAR(200) NOT NULL, E_FOUND TINYINT UNSIGNED DEFAULT 0 NOT NULL, E_HIDDEN TINYINT UNSIGNED DEFAULT 0 NOT "
          "NULL, E_MULTICFG TINYINT UNSIGNED DEFAULT 0 NOT NULL, E_GLOBALCFGRULES TEXT, E_OBJECTCFGRULES TEXT)",
          "CREATE TABLE EXTENSIONCONFIGS (EC_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
          "EC_EXTENSIONID INTEGER UNSIGNED NOT NULL, EC_NAME VARCHAR(200) NOT NULL, EC_CONFIG TEXT NOT NULL, "
          "FOREIGN KEY (EC_EXTENSIONID) REFERENCES EXTENSIONS (E_ID) ON DELETE CASCADE)"})
        runStatement(c.driver, c.connection, sql);
    // A later schema change of this step commits these rows on MariaDB: a
    // step cut short after it finds them at the next start.
    if (!hasRow(c, "SELECT COUNT(*) AS N FROM EXTENSIONS WHERE E_ID=1"))
        c.connection.exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, "
                          "E_LOGODARK, E_VENDORURL, E_FOUND, E_HIDDEN, E_MULTICFG) VALUES (1, 'Site.pro OLD "
                          "EXTENSION', 'sitebuilder', '0.0.0', '', 'for migration only', '', '', '', 1, 1, 1)");
    // Refers to extension 1, inserted just above. It has a check of its own, because a run may
    // have left the one row and not the other.
    if (!hasRow(c, "SELECT COUNT(*) AS N FROM EXTENSIONCONFIGS WHERE EC_ID=1"))
        c.connection.exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (1, 1, "
                          "'MIGRATION', '{}')");
    // Resumes as rebuild() does, but is written out because the orphaned sites have to be removed
    // from the old table first. Cut short after the drop, only SBSITES_new is left and just the
    // rename remains. Cut short earlier, SBSITES is still complete, and the new table is thrown
    // away and filled again.
    const bool copied = !hasTable(c, "SBSITES") && hasTable(c, "SBSITES_new");
    if (!copied) {
        c.connection.exec("DROP TABLE IF EXISTS SBSITES_new");
        c.connection.exec(
            "CREATE TABLE SBSITES_new (SBS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, SBS_DOMAIN "
            "VARCHAR(255) NOT NULL, SBS_EXTENSIONCFGID INTEGER UNSIGNED DEFAULT 1 NOT NULL, SBS_STATUS INTEGER "
            "DEFAULT 0 NOT NULL, SBS_STATUSMSG VARCHAR(200), SBS_FTPACCOUNTID INTEGER UNSIGNED, SBS_CONTRACTID INTEGER "
            "UNSIGNED NOT NULL, SBS_BUILDERID INTEGER DEFAULT 1 NOT NULL, SBS_SITECFG TEXT, FOREIGN KEY "
            "(SBS_EXTENSIONCFGID) REFERENCES EXTENSIONCONFIGS (EC_ID) ON DELETE CASCADE, FOREIGN KEY "
            "(SBS_FTPACCOUNTID) REFERENCES ACCOUNTS (AC_ID) ON DELETE SET NULL, FOREIGN KEY (SBS_CONTRACTID) "
            "REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE)");
        // Sites whose contract is gone would break the new foreign key on SBS_CONTRACTID during
        // the copy, so they are looked up and deleted before it.
        const auto orphans = rowsOf<uint64_t>(
            c.connection,
            "SELECT SBS_ID FROM SBSITES LEFT JOIN HOSTINGCONTRACTS ON HC_ID=SBS_CONTRACTID WHERE HC_ID IS NULL",
            [](DB::Row& r) { return r.uint64("SBS_ID"); });
        for (uint64_t id : orphans) {
            auto st = c.connection.prepare("DELETE FROM SBSITES WHERE SBS_ID=:1");
            st->bindUInt64(&id);
            st->execute();
        }
        // SBS_DOMAIN may not be NULL, hence the filler text. SBS_EXTENSIONCFGID is left to its
        // default 1, the placeholder configuration, and SBS_STATUS to 0; the FTP account and the
        // site configuration start as NULL.
        c.connection.exec("INSERT INTO SBSITES_new (SBS_ID, SBS_DOMAIN, SBS_CONTRACTID, SBS_BUILDERID) SELECT SBS_ID, "
                          "'--migrated--', SBS_CONTRACTID, SBS_BUILDERID FROM SBSITES");
        c.connection.exec("DROP TABLE SBSITES");
    }
    // Reached on both paths: after a fresh copy, and when a former run got as far as dropping the
    // old table.
    c.connection.exec("ALTER TABLE SBSITES_new RENAME SBSITES");
}

// 2.18.0-4: plans and contracts name their site-builder configuration.
// The portable dialect adds no column with a reference, so each database
// gets its own statement; another driver only advances the revision.
void siteBuilderConfigReferences(StepContext& c)
{
    // The driver's name decides the dialect, compared without regard to case. The early return
    // throws nothing, so for another driver the step counts as done although no column was added.
    const char* name = c.driver.getName();
    const bool mysql = strcasecmp(name, "MySQL") == 0;
    if (!mysql && strcasecmp(name, "SQLite") != 0)
        return;
    for (const auto& [table, column] :
         {std::pair{"HOSTINGPLANS", "HP_SITEBUILDER_CFGID"}, std::pair{"HOSTINGCONTRACTS", "HC_SITEBUILDER_CFGID"}}) {
        // These statements bypass runStatement, which would skip a column that exists, so the
        // check is made here. It also covers a run cut short between the two tables on MariaDB:
        // the plans' column is found and only the contracts' one is added.
        const auto columns = DbSchema::columns(c.driver, c.connection, table);
        if (std::find(columns.begin(), columns.end(), column) != columns.end())
            continue;
        // MySQL gets the foreign key as a clause of its own, because it has long ignored a
        // reference written into a column definition. SQLite has no ADD FOREIGN KEY and takes the
        // reference with the column, which it allows here because the default is NULL.
        const std::string sql = mysql
            ? std::string("ALTER TABLE ") + table + " ADD " + column + " INT UNSIGNED, ADD FOREIGN KEY (" + column
                + ") REFERENCES EXTENSIONCONFIGS (EC_ID) ON DELETE SET NULL"
            : std::string("ALTER TABLE ") + table + " ADD COLUMN " + column
                + " INTEGER REFERENCES EXTENSIONCONFIGS (EC_ID) ON DELETE SET NULL";
        auto st = c.connection.prepare_passthrough(mysql ? "mysql" : "sqlite", sql.c_str(), 0);
        st->execute();
    }
}

// 2.18.1-0: the zones signed with a 4096-bit key-signing key are written
// again on their primary name server. A template without a primary has no
// server to write them to.
void republishLargeKeyZones(StepContext& c)
{
    // The inner joins leave out zones without a key or without a DNS template. DS_DSPUBLISH is the
    // column that step 2.18.0-0 added, so this step cannot run before that one.
    const auto zones = rowsOf<std::pair<uint64_t, uint64_t>>(
        c.connection,
        "SELECT D_ID, DT_PRISRV FROM DOMAINS JOIN DNSSEC ON DS_DOMAINID=D_ID JOIN DNSTEMPLATES ON DT_ID=D_DNSSETID "
        "WHERE D_ENABLED=1 AND D_DNSSEC=1 AND DS_FLAGS=257 AND DS_SIZE=4096 AND DS_DSPUBLISH IS NOT NULL AND "
        "DT_PRISRV IS NOT NULL ORDER BY D_NAME",
        [](DB::Row& r) {
            return std::pair{r.uint64("D_ID"), r.uint64("DT_PRISRV")};
        });
    // Taken once, so that all entries of this run carry the same time.
    const DB_TIME now = Date().toDbTime();
    for (auto [zone, primary] : zones) {
        // The step contacts no name server itself. It leaves one OBJECTLOG row per zone found,
        // with the zone as the object and the template's primary as the server.
        auto st = c.connection.prepare("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, "
                                       "OL_TS, OL_DATATYPE) VALUES (1, :1, 1, :2, 2, :3, 0)");
        st->bindUInt64(&zone);
        st->bindUInt64(&primary);
        st->bindDateTime(&now);
        st->execute();
    }
    if (!zones.empty())
        Log::logf(Log::INFO, 0, nullptr, 0, "- updated %zu zones on primary DNS (DNSSEC with 4096 bit RSA key)",
                  zones.size());
}

// Deletes each (master, slave) pair the query returns.
void deleteKeyPairs(StepContext& c, const char* query)
{
    // The query has to return both columns under these names. A key is addressed by its pair of
    // servers, so the delete removes every key of that pair; a pair that comes twice is harmless,
    // as the second delete finds nothing.
    const auto pairs = rowsOf<std::pair<uint64_t, uint64_t>>(c.connection, query, [](DB::Row& r) {
        return std::pair{r.uint64("TK_MASTER_SRV"), r.uint64("TK_SLAVE_SRV")};
    });
    for (auto [master, slave] : pairs) {
        auto st = c.connection.prepare("DELETE FROM TSIGKEYS WHERE TK_MASTER_SRV=:1 AND TK_SLAVE_SRV=:2");
        st->bindUInt64(&master);
        st->bindUInt64(&slave);
        st->execute();
    }
}

// 2.18.4-0: the TSIG keys refer to their name servers; keys and name
// servers whose server is gone are removed.
void tsigKeyReferences(StepContext& c)
{
    Log::log(Log::INFO, 0, nullptr, 0, " - migrating TSIGKEYS");
    // Runs before the rebuild, because the new table refers to NAMESERVERS at both ends and the
    // copy of a key without its name server would be refused. A key that lacks both servers goes
    // with this first call.
    deleteKeyPairs(c,
                   "SELECT TK_MASTER_SRV, TK_SLAVE_SRV FROM TSIGKEYS LEFT JOIN NAMESERVERS ON NS_ID=TK_MASTER_SRV "
                   "WHERE NS_ID IS NULL");
    deleteKeyPairs(c,
                   "SELECT TK_MASTER_SRV, TK_SLAVE_SRV FROM TSIGKEYS LEFT JOIN NAMESERVERS ON NS_ID=TK_SLAVE_SRV "
                   "WHERE NS_ID IS NULL");
    // The definition differs from the old table by its two foreign keys, which delete a key
    // together with either of its name servers. The unique indexes are made after the rename, when
    // the old table no longer holds their names.
    rebuild(c,
            {"TSIGKEYS",
             "CREATE TABLE TSIGKEYS_new (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED "
             "NOT NULL, TK_KEY VARCHAR(64) NOT NULL, TK_NAME VARCHAR(64) NOT NULL, FOREIGN KEY (TK_MASTER_SRV) "
             "REFERENCES NAMESERVERS (NS_ID) ON DELETE CASCADE, FOREIGN KEY (TK_SLAVE_SRV) REFERENCES "
             "NAMESERVERS (NS_ID) ON DELETE CASCADE)",
             "INSERT INTO TSIGKEYS_new (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) SELECT TK_MASTER_SRV, "
             "TK_SLAVE_SRV, TK_KEY, TK_NAME FROM TSIGKEYS",
             {"CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)",
              "CREATE UNIQUE INDEX TSIGKEYS_NAME_IDX ON TSIGKEYS (TK_NAME)"}});
    // Comes after the rebuild on purpose: from then on, deleting a name server takes its keys
    // along through ON DELETE CASCADE. Done earlier, it would leave keys that point to a missing
    // server, and the copy would fail on them.
    const auto orphans = rowsOf<uint64_t>(
        c.connection, "SELECT NS_ID FROM NAMESERVERS LEFT JOIN SERVERS ON SRV_ID=NS_SERVERID WHERE SRV_ID IS NULL",
        [](DB::Row& r) { return r.uint64("NS_ID"); });
    for (uint64_t id : orphans) {
        Log::logf(Log::INFO, 0, nullptr, 0, " - deleting orphaned NAMESERVERS record (NS_ID=%llu)",
                  static_cast<unsigned long long>(id));
        auto st = c.connection.prepare("DELETE FROM NAMESERVERS WHERE NS_ID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
}

// The mailbox columns, in the table's order, copied whole by 2.18.4-1.
#define QV_MAILBOX_COLUMNS                                                                                             \
    "MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_FOLDER, MB_DOMAIN, MB_SUBDOMAINID, MB_DESCRIPTION, "           \
    "MB_PASSWORD, MB_QUOTACOUNT, MB_QUOTASIZE, MB_STATCOUNT, MB_STATSIZE, MB_STATTS, MB_STATUS, MB_UPDATETS, "         \
    "MB_TYPE, MB_FORWARD, MB_FORWARD_SRS, MB_AUTOREPLY, MB_AUTOREPLYSUB, MB_AUTOREPLYMSG, MB_AUTOREPLYEND, "           \
    "MB_GREYLISTING, MB_WEBLOGIN, MB_OLDADDR, MB_SA_ENABLED, MB_SA_WARN, MB_SA_REJECT, MB_SA_SUBJPREFIX, "             \
    "MB_SA_WHITELIST, MB_SA_BLACKLIST, MB_AUTOCONFIG, MB_INBOUND_BCC, MB_OUTBOUND_BCC, MB_PURGE_TRASH, "               \
    "MB_LIMIT_HOUR, MB_LIMIT_STATUS, MB_LIMIT_LASTBLOCKED, MB_LIMIT_BLOCKCOUNT"

// 2.18.4-1: a mailbox refers to its host, and a mailbox without one says
// NULL rather than 0.
void mailboxHostReference(StepContext& c)
{
    // Written out rather than left to rebuild(), because the zeros have to be replaced between the
    // copy and the drop. The test is the same: MAILBOXES gone and MAILBOXES_new present means that
    // only the rename and the indexes are left.
    const bool copied = !hasTable(c, "MAILBOXES") && hasTable(c, "MAILBOXES_new");
    if (!copied) {
        c.connection.exec("DROP TABLE IF EXISTS MAILBOXES_new");
        c.connection.exec(
            "CREATE TABLE MAILBOXES_new (MB_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, MB_MAILSERVERID "
            "INTEGER UNSIGNED NOT NULL, MB_CONTRACTID INTEGER UNSIGNED NOT NULL, MB_NAME VARCHAR(64) NOT NULL, "
            "MB_FOLDER VARCHAR(32), MB_DOMAIN VARCHAR(255) NOT NULL, MB_SUBDOMAINID INTEGER UNSIGNED, MB_DESCRIPTION "
            "VARCHAR(128), MB_PASSWORD VARCHAR(255), MB_QUOTACOUNT INTEGER, MB_QUOTASIZE INTEGER, MB_STATCOUNT "
            "INTEGER UNSIGNED, MB_STATSIZE BIGINT UNSIGNED, MB_STATTS DATETIME, MB_STATUS TINYINT UNSIGNED DEFAULT 0 "
            "NOT NULL, MB_UPDATETS DATETIME, MB_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_FORWARD TINYINT UNSIGNED "
            "DEFAULT 0 NOT NULL, MB_FORWARD_SRS TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_AUTOREPLY TINYINT UNSIGNED "
            "DEFAULT 0 NOT NULL, MB_AUTOREPLYSUB VARCHAR(128), MB_AUTOREPLYMSG TEXT, MB_AUTOREPLYEND DATETIME, "
            "MB_GREYLISTING TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_WEBLOGIN TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
            "MB_OLDADDR VARCHAR(255), MB_SA_ENABLED TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_SA_WARN INTEGER UNSIGNED, "
            "MB_SA_REJECT INTEGER UNSIGNED, MB_SA_SUBJPREFIX VARCHAR(128), MB_SA_WHITELIST TEXT, MB_SA_BLACKLIST TEXT, "
            "MB_AUTOCONFIG TINYINT UNSIGNED DEFAULT 1 NOT NULL, MB_INBOUND_BCC VARCHAR(255), MB_OUTBOUND_BCC "
            "VARCHAR(255), MB_PURGE_TRASH TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_LIMIT_HOUR INTEGER, MB_LIMIT_STATUS "
            "TINYINT UNSIGNED DEFAULT 0 NOT NULL, MB_LIMIT_LASTBLOCKED DATETIME, MB_LIMIT_BLOCKCOUNT INTEGER UNSIGNED "
            "DEFAULT 0 NOT NULL, FOREIGN KEY (MB_MAILSERVERID) REFERENCES MAILSERVERS (MS_ID) ON DELETE CASCADE, "
            "FOREIGN KEY (MB_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE RESTRICT, FOREIGN KEY "
            "(MB_SUBDOMAINID) REFERENCES SUBDOMAINS (SD_ID) ON DELETE RESTRICT)");
        // The same macro gives the target and the source columns, so the two lists cannot drift
        // apart. A column added to the table has to be added there as well, or its values are not
        // carried over.
        c.connection.exec("INSERT INTO MAILBOXES_new (" QV_MAILBOX_COLUMNS ") SELECT " QV_MAILBOX_COLUMNS
                          " FROM MAILBOXES");
        // No host has the id 0, so a 0 left in the column would break the new reference; the copy
        // takes it because foreign keys are off for this step. It has to happen before the drop: a
        // resumed run that finds the old table gone goes straight to the rename and would miss it.
        c.connection.exec("UPDATE MAILBOXES_new SET MB_SUBDOMAINID=NULL WHERE MB_SUBDOMAINID=0");
        c.connection.exec("DROP TABLE MAILBOXES");
    }
    c.connection.exec("ALTER TABLE MAILBOXES_new RENAME MAILBOXES");
    // The old indexes went with the old table. Each is skipped if it exists, so a run cut short
    // between the two makes just the second one.
    for (const char* index : {"CREATE INDEX MB_CONTRACTID_IDX ON MAILBOXES (MB_CONTRACTID)",
                              "CREATE INDEX MB_DOMAIN_IDX ON MAILBOXES (MB_DOMAIN)"})
        runStatement(c.driver, c.connection, index);
}
#undef QV_MAILBOX_COLUMNS

// 2.18.4-2: the Let's Encrypt products found by their names get their
// codes, and with them the free flag and the default key type.
void letsEncryptProducts(StepContext& c)
{
    // The names are bound as parameters, which spares quoting the apostrophe in them.
    const auto bound = [&](const char* sql, const char* value) {
        auto st = c.connection.prepare(sql);
        st->bindString(value);
        st->execute();
    };
    // Only a product without a code is matched by its name, and the name has to be equal as a
    // whole, so the staging product needs its own statement. A code that is set already stays.
    bound("UPDATE SSLPRODUCTS SET SPR_CODE='lets-encrypt' WHERE SPR_CODE IS NULL AND SPR_NAME=:1", "Let's Encrypt");
    bound("UPDATE SSLPRODUCTS SET SPR_CODE='lets-encrypt-staging' WHERE SPR_CODE IS NULL AND SPR_NAME=:1",
          "Let's Encrypt (staging)");
    // Both updates below select by code, so they have to follow the two above. They also reach
    // products that had their code before this step. A default key type that is already chosen is
    // kept, since only NULL is replaced.
    c.connection.exec(
        "UPDATE SSLPRODUCTS SET SPR_FREE=1 WHERE SPR_FREE=0 AND SPR_CODE IN ('lets-encrypt', 'lets-encrypt-staging')");
    c.connection.exec("UPDATE SSLPRODUCTS SET SPR_KEY_DEFAULT='ec-secp384r1' WHERE SPR_KEY_DEFAULT IS NULL AND "
                      "SPR_CODE IN ('lets-encrypt', 'lets-encrypt-staging')");
}

// 2.18.5-0: the lock flags of the former layout (1 locked, 2 by the
// system rather than an administrator, 4 web, 16 mail, 64 FTP) as those of
// the current one, where the one who locked sits in each service's bit.
uint32_t lockFlagsV3(uint32_t old)
{
    // Bit 1 is the master switch: without it the service bits mean nothing, so 4 alone gives 0. A
    // lock that names none of the three services, such as 1 alone, gives 0 as well.
    if (!(old & 1))
        return 0;
    // Who locked is one bit for the whole contract in the old layout and is now repeated for each
    // service. For example, 21 (1, 4 and 16) was set by an administrator and becomes 1 + 8 = 9,
    // while 71 (1, 2, 4 and 64) was set by the system and becomes 2 + 128 = 130.
    const bool system = old & 2;
    uint32_t v = 0;
    if (old & 4)
        v |= system ? 2 : 1;
    if (old & 16)
        v |= system ? 16 : 8;
    if (old & 64)
        v |= system ? 128 : 64;
    return v;
}

// Adds HC_LOCKED_V3 next to HC_LOCKED and fills it for the contracts with a lock. HC_LOCKED is
// read and not changed, so a run repeated after an interruption works out the same flags again.
void lockFlags(StepContext& c)
{
    // The default 0 is already right for contracts without a lock, which is why the query below
    // reads only those above 0.
    runStatement(c.driver, c.connection,
                 "ALTER TABLE HOSTINGCONTRACTS ADD HC_LOCKED_V3 INTEGER UNSIGNED DEFAULT 0 NOT NULL");
    struct Contract {
        uint64_t id;
        std::string name;
        uint32_t locked;
        bool stale;
    };
    // A contract changed before the new flags came has its configuration
    // written again, so that the agents apply the new meaning.
    const auto contracts = rowsOf<Contract>(
        c.connection,
        "SELECT HC_ID, HC_NAME, HC_LOCKED, HC_MODIFIED FROM HOSTINGCONTRACTS WHERE HC_LOCKED > 0 ORDER BY HC_NAME",
        [](DB::Row& r) {
            // The text form puts year, month and day first, so comparing the strings compares the
            // times. A contract without a modification time counts as stale; one changed exactly
            // at that midnight does not.
            return Contract{r.uint64("HC_ID"), textOf(r, "HC_NAME"), r.uint32("HC_LOCKED"),
                            r.isNull("HC_MODIFIED") || textOf(r, "HC_MODIFIED") < "2025-08-01 00:00:00"};
        });
    for (const Contract& contract : contracts) {
        uint32_t v = lockFlagsV3(contract.locked);
        uint64_t id = contract.id;
        auto st = c.connection.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2");
        st->bindUInt32(&v);
        st->bindUInt64(&id);
        st->execute();
        // The new flags are stored for each locked contract; the refresh below is for the stale
        // ones only.
        if (!contract.stale)
            continue;
        Log::logf(Log::INFO, 0, nullptr, 0, "Updating lock status for account %.64s", contract.name.c_str());
        auto refresh = c.connection.prepare("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=21501 WHERE HC_ID=:1");
        refresh->bindUInt64(&id);
        refresh->execute();
    }
}

// The customers' salt alphabet (the customer object draws from the same).
const char* const kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyz.,;:-_01234567890#+*/()[]%$!&{}=?ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// 2.18.5-1
void saltsAndOrphanedCertificates(StepContext& c)
{
    // Fills in only salts that are NULL or empty; a customer who has one keeps it, because a value
    // made with the old salt would no longer match. This also makes the step repeatable: customers
    // served by an earlier run are not selected again.
    const auto customers = rowsOf<uint64_t>(
        c.connection, "SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CRYPTOSALT IS NULL OR CUST_CRYPTOSALT=''",
        [](DB::Row& r) { return r.uint64("CUST_ID"); });
    for (uint64_t customer : customers) {
        // Eight characters, drawn anew inside the loop, so that customers do not share one salt.
        const std::string salt = StringUtil::createRandomString(8, kSaltAlphabet);
        auto st = c.connection.prepare("UPDATE CUSTOMERS SET CUST_CRYPTOSALT=:1 WHERE CUST_ID=:2");
        st->bindString(salt.c_str());
        st->bindUInt64(&customer);
        st->execute();
    }
    struct Cert {
        uint64_t id, customer;
        std::string name;
    };
    // SSL_CUSTOMERID > 0 leaves out certificates whose customer is 0 or NULL: they belong to no
    // customer and are not orphans. The LEFT JOIN then finds the ones whose customer row is gone.
    const auto certs = rowsOf<Cert>(
        c.connection,
        "SELECT SSL_ID, SSL_NAME, SSL_CUSTOMERID FROM SSLCERTS LEFT JOIN CUSTOMERS ON CUST_ID=SSL_CUSTOMERID WHERE "
        "SSL_CUSTOMERID > 0 AND CUST_ID IS NULL",
        [](DB::Row& r) {
            return Cert{r.uint64("SSL_ID"), r.uint64("SSL_CUSTOMERID"), textOf(r, "SSL_NAME")};
        });
    for (const Cert& cert : certs) {
        Log::logf(Log::INFO, 0, nullptr, 0,
                  "- removing orphaned TLS certificate '%.128s' (%llu) - customer ID %llu doesn't exist",
                  cert.name.c_str(), static_cast<unsigned long long>(cert.id),
                  static_cast<unsigned long long>(cert.customer));
        uint64_t id = cert.id;
        // A host left naming a certificate deleted here is picked up later by patch 3.01.02, which
        // clears references to missing certificates.
        auto st = c.connection.prepare("DELETE FROM SSLCERTS WHERE SSL_ID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
}

// 2.19.0-0: algorithms of the TSIG keys, wider keys and names.
void tsigAlgorithms(StepContext& c)
{
    // Skipped if the column exists, so a run cut short during the rebuilds below can start the
    // step again. Existing servers get algorithm 0, the same value that the copies below write for
    // keys and name servers.
    runStatement(c.driver, c.connection,
                 "ALTER TABLE EXTNAMESERVERS ADD ENS_AUTH_TSIG_ALGO TINYINT UNSIGNED DEFAULT 0 NOT NULL");
    // Key and name grow from 64 to 255 characters. If the step is cut short in the second rebuild,
    // this one runs again over its own result and writes the same rows, since the algorithm is 0
    // for all of them.
    rebuild(c,
            {"TSIGKEYS",
             "CREATE TABLE TSIGKEYS_new (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED "
             "NOT NULL, TK_KEY VARCHAR(255) NOT NULL, TK_NAME VARCHAR(255) NOT NULL, TK_ALGO TINYINT UNSIGNED "
             "DEFAULT 0 NOT NULL, FOREIGN KEY (TK_MASTER_SRV) REFERENCES NAMESERVERS (NS_ID) ON DELETE CASCADE, "
             "FOREIGN KEY (TK_SLAVE_SRV) REFERENCES NAMESERVERS (NS_ID) ON DELETE CASCADE)",
             "INSERT INTO TSIGKEYS_new (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) SELECT "
             "TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, 0 FROM TSIGKEYS",
             {"CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)",
              "CREATE UNIQUE INDEX TSIGKEYS_NAME_IDX ON TSIGKEYS (TK_NAME)"}});
    // NS_ID is copied as it is, because the TSIG keys refer to it. They do so with ON DELETE
    // CASCADE, and SQLite deletes a table's rows before dropping it while foreign keys are on: the
    // drop would take the keys just copied along. So this step has to run with foreign keys off.
    rebuild(c,
            {"NAMESERVERS",
             "CREATE TABLE NAMESERVERS_new (NS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
             "NS_SERVERID INTEGER UNSIGNED NOT NULL, NS_TYPE TINYINT UNSIGNED NOT NULL, NS_NAME VARCHAR(20) NOT "
             "NULL, NS_CONFIGPATH VARCHAR(255), NS_VERSION VARCHAR(10), NS_PKGVERSION VARCHAR(50), NS_FOUND "
             "TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_FEATURES INTEGER UNSIGNED DEFAULT 0 NOT NULL, NS_MANAGED "
             "TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_CONFIGVERSION INTEGER UNSIGNED DEFAULT 0 NOT NULL, "
             "NS_CLIENTVERSION INTEGER UNSIGNED DEFAULT 0 NOT NULL, NS_STATUS TINYINT UNSIGNED DEFAULT 0 NOT "
             "NULL, NS_STATUSMSG VARCHAR(255), NS_STATUSTS DATETIME, NS_LOGPOS BIGINT DEFAULT 0 NOT NULL, "
             "NS_SPOOLPOS BIGINT DEFAULT 0 NOT NULL, NS_TSIG VARCHAR(255), NS_TSIG_ALGO TINYINT UNSIGNED "
             "DEFAULT 0 NOT NULL, NS_UPDATEKEYS TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_FLAGS INTEGER UNSIGNED "
             "DEFAULT 0 NOT NULL, FOREIGN KEY (NS_SERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE CASCADE)",
             "INSERT INTO NAMESERVERS_new (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_CONFIGPATH, NS_VERSION, "
             "NS_PKGVERSION, NS_FOUND, NS_FEATURES, NS_MANAGED, NS_CONFIGVERSION, NS_CLIENTVERSION, NS_STATUS, "
             "NS_STATUSMSG, NS_STATUSTS, NS_LOGPOS, NS_SPOOLPOS, NS_TSIG, NS_TSIG_ALGO, NS_UPDATEKEYS, NS_FLAGS) "
             "SELECT NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_CONFIGPATH, NS_VERSION, NS_PKGVERSION, NS_FOUND, "
             "NS_FEATURES, NS_MANAGED, NS_CONFIGVERSION, NS_CLIENTVERSION, NS_STATUS, NS_STATUSMSG, "
             "NS_STATUSTS, NS_LOGPOS, NS_SPOOLPOS, NS_TSIG, 0, NS_UPDATEKEYS, NS_FLAGS FROM NAMESERVERS",
             {}});
}

// 2.19.3-0: the clients that register themselves for OAuth.
void oauthClients(StepContext& c)
{
    // OAUTH_CLIENT_URIS is a table of its own, so that a client can have several addresses, which
    // go when the client is deleted. The step has to precede 2.19.3-1, whose APIKEYS refers to
    // OAUTH_CLIENTS. An IP column of 39 characters holds a full IPv6 address: 32 digits and 7
    // colons.
    for (const char* sql :
         {"CREATE TABLE OAUTH_CLIENTS (OC_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, OC_FREE TINYINT "
          "UNSIGNED DEFAULT 0 NOT NULL, OC_CREATE_TS DATETIME NOT NULL, OC_CREATE_IP VARCHAR(39) NOT NULL, OC_SEEN_TS "
          "DATETIME, OC_CLIENT_ID VARCHAR(20) NOT NULL, OC_CLIENT_NAME VARCHAR(100), OC_CLIENT_URI VARCHAR(200), "
          "OC_SCOPE VARCHAR(100), OC_GRANT_TYPES VARCHAR(100) DEFAULT 'authorization_code' NOT NULL, "
          "OC_RESPONSE_TYPES VARCHAR(50) DEFAULT 'code' NOT NULL, OC_AUTH VARCHAR(20) DEFAULT 'client_secret_basic' "
          "NOT NULL)",
          "CREATE UNIQUE INDEX OC_CLIENTID_IDX ON OAUTH_CLIENTS (OC_CLIENT_ID)",
          "CREATE TABLE OAUTH_CLIENT_URIS (OCU_OC_ID INTEGER UNSIGNED NOT NULL, OCU_URL VARCHAR(255) NOT NULL, "
          "FOREIGN KEY (OCU_OC_ID) REFERENCES OAUTH_CLIENTS (OC_ID) ON DELETE CASCADE)"})
        runStatement(c.driver, c.connection, sql);
}

// 2.19.3-1: API keys that are OAuth grants too; only the key columns of
// before are kept, the new ones take their defaults.
void oauthApiKeys(StepContext& c)
{
    // AK_KEY may be NULL in the new table. The unique indexes on key and code still hold, because
    // SQLite and MySQL both let NULL occur many times in a unique index: the copied keys all have
    // a NULL code and do not collide. Their type and usage count start at 0, and their creation
    // time stays NULL.
    rebuild(c,
            {"APIKEYS",
             "CREATE TABLE APIKEYS_new (AK_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AK_USERID "
             "INTEGER UNSIGNED NOT NULL, AK_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, AK_NAME VARCHAR(16) NOT "
             "NULL, AK_KEY VARCHAR(64), AK_KEY_EXPIRE DATETIME, AK_IPS TEXT, AK_CRUD TINYINT UNSIGNED DEFAULT 0 "
             "NOT NULL, AK_OAUTH_PKCE VARCHAR(200), AK_OAUTH_PKCE_METHOD TINYINT UNSIGNED, AK_OAUTH_CODE "
             "VARCHAR(64), AK_OAUTH_SCOPE VARCHAR(128), AK_OAUTH_CLIENTID INTEGER UNSIGNED, AK_OAUTH_REDIRECT "
             "VARCHAR(200), AK_OAUTH_RESOURCE VARCHAR(200), AK_CREATED DATETIME, AK_LAST_TS DATETIME, "
             "AK_LAST_IP VARCHAR(39), AK_USAGE INTEGER UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (AK_USERID) "
             "REFERENCES USERS (U_ID) ON DELETE CASCADE, FOREIGN KEY (AK_OAUTH_CLIENTID) REFERENCES "
             "OAUTH_CLIENTS (OC_ID) ON DELETE CASCADE)",
             "INSERT INTO APIKEYS_new (AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD, AK_LAST_TS, "
             "AK_LAST_IP) SELECT AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD, AK_LAST_TS, AK_LAST_IP "
             "FROM APIKEYS",
             {"CREATE UNIQUE INDEX AK_USERID_NAME_IDX ON APIKEYS (AK_USERID, AK_NAME)",
              "CREATE UNIQUE INDEX AK_KEY_IDX ON APIKEYS (AK_KEY)",
              "CREATE UNIQUE INDEX AK_OAUTH_CODE_IDX ON APIKEYS (AK_OAUTH_CODE)"}});
}

} // namespace

// Gives the whole chain, built at the first call and shared by later ones. An entry holds the
// revision it leads to as number and text, the revision before it, whether foreign keys are off
// while it runs, its work and, for 2.18.0-3, work done beforehand in a transaction of its own.
// Rebuilds copy fixed column lists, so order matters: 2.17.0-3 run after 2.17.1-0 would lose the
// colour columns added there.
const std::vector<Step>& steps()
{
    // 2.19.3-1 rebuilds APIKEYS, which the used OAuth values refer to:
    // dropping it with foreign keys on would take their rows along on
    // SQLite and is refused by MariaDB.
    static const std::vector<Step> last = {
        {217003, "2.17.0-3", 217002, true, resellerCertificates},
        {217004, "2.17.0-4", 217003, false, news},
        {217005, "2.17.0-5", 217004, false,
         [](StepContext& c) {
             // Allows one text per news item and language. It needs NEWSCONTENT from the step
             // before and fails if the table already holds two texts for the same pair.
             runStatement(c.driver, c.connection,
                          "CREATE UNIQUE INDEX NC_NEWSID_LANGUAGE_IDX ON NEWSCONTENT (NC_NEWSID, NC_LANGUAGE)");
         }},
        {217006, "2.17.0-6", 217005, true, mailForwardKey},
        {217007, "2.17.0-7", 217006, false,
         [](StepContext& c) {
             // Has to come before 2.18.4-1, whose copy of the mailboxes names this column.
             // Existing mailboxes get 0.
             runStatement(c.driver, c.connection,
                          "ALTER TABLE MAILBOXES ADD MB_FORWARD_SRS TINYINT UNSIGNED DEFAULT 0 NOT NULL");
         }},
        {217008, "2.17.0-8", 217007, true, mainDomains},
        {217009, "2.17.0-9", 217008, false,
         [](StepContext& c) {
             // The memory and task limits as wide as the schema keeps
             // them: a memory limit in bytes passes 32 bits.
             for (const char* sql :
                  {"ALTER TABLE LAC ADD LAC_CPU_MAX INTEGER", "ALTER TABLE LAC ADD LAC_CPU_WEIGHT INTEGER UNSIGNED",
                   "ALTER TABLE LAC ADD LAC_MEM_MAX BIGINT", "ALTER TABLE LAC ADD LAC_TASKS_MAX BIGINT"})
                 runStatement(c.driver, c.connection, sql);
         }},
        {217010, "2.17.1-0", 217009, false,
         [](StepContext& c) {
             // One statement per column, so that each is skipped on its own: a run cut short after
             // two of them adds the other two at the next start.
             for (const char* sql : {"ALTER TABLE RESELLERS ADD RES_COLOR_PRIMARY_LIGHT VARCHAR(7)",
                                     "ALTER TABLE RESELLERS ADD RES_COLOR_SECONDARY_LIGHT VARCHAR(7)",
                                     "ALTER TABLE RESELLERS ADD RES_COLOR_PRIMARY_DARK VARCHAR(7)",
                                     "ALTER TABLE RESELLERS ADD RES_COLOR_SECONDARY_DARK VARCHAR(7)"})
                 runStatement(c.driver, c.connection, sql);
         }},
        {218000, "2.18.0-0", 217010, false, dsPublication},
        {218001, "2.18.0-1", 218000, false, inheritedServersAndNotices},
        {218002, "2.18.0-2", 218001, false, tlsAccountReset},
        {218003, "2.18.0-3", 218002, false, siteBuilderExtensions, defaultReseller},
        {218004, "2.18.0-4", 218003, false, siteBuilderConfigReferences},
        {218005, "2.18.0-5", 218004, false,
         [](StepContext& c) { runStatement(c.driver, c.connection, "ALTER TABLE SBSITES ADD SBS_PATH VARCHAR(50)"); }},
        {218010, "2.18.1-0", 218005, false, republishLargeKeyZones},
        {218040, "2.18.4-0", 218010, false, tsigKeyReferences},
        {218041, "2.18.4-1", 218040, true, mailboxHostReference},
        {218042, "2.18.4-2", 218041, false, letsEncryptProducts},
        {218050, "2.18.5-0", 218042, false, lockFlags},
        {218051, "2.18.5-1", 218050, false, saltsAndOrphanedCertificates},
        {219000, "2.19.0-0", 218051, true, tsigAlgorithms},
        {219020, "2.19.2-0", 219000, false,
         [](StepContext& c) {
             runStatement(c.driver, c.connection, "ALTER TABLE SSLACCOUNTS ADD SA_COMMENT VARCHAR(200)");
         }},
        {219030, "2.19.3-0", 219020, false, oauthClients},
        {219031, "2.19.3-1", 219030, true, oauthApiKeys},
    };
    // The ranges of the chain, joined in the order of their numbers: a
    // range may lie inside another's gap.
    static const std::vector<Step> chain = [] {
        std::vector<Step> all;
        // The braced list holds copies of the ranges, and their steps are copied once more into
        // the chain; that happens a single time, as the result is static. The static "last" has to
        // be defined above, because this lambda reads it while the chain is being built.
        for (const std::vector<Step>& range : {steps2014(), steps2016a(), steps2016b(), steps2016tz(), last})
            all.insert(all.end(), range.begin(), range.end());
        // Sorts by the packed number: 2.17.0-9 is 217009 and 2.17.1-0 is 217010, so they follow
        // each other. The last two parts have one digit each, and a 2.17.0-10 would collide with
        // 2.17.1-0. Numbers must be unique, because std::sort leaves the order of equal ones open.
        std::sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.number < b.number; });
        return all;
    }();
    return chain;
}

} // namespace upgrade
