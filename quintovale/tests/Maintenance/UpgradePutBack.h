#pragma once
// A new panel database put back to an older revision of the 2.x chain:
// what each upgrade step from the one after that revision on makes is
// undone, so that the steps have their work again. The step tests and the
// chain's benchmark share it; the rows a step carries are theirs to add.

#include "server/Maintenance/DbSchema.h"

#include "StdRegex.h"
#include "libtessel/DB/DB.h"

#include <algorithm>
#include <utility>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace upgradetest {

class PutBack {
public:
    enum class Backend { SQLite, MariaDB };
    PutBack(DB::Driver& driver, DB::Connection& connection, Backend backend)
        : driver(driver), conn(connection), sqlite(backend == Backend::SQLite)
    {
    }

    void foreignKeys(bool on)
    {
        raw(sqlite ? (on ? "PRAGMA foreign_keys=on" : "PRAGMA foreign_keys=off")
                   : (on ? "SET foreign_key_checks = 1" : "SET foreign_key_checks = 0"));
    }
    void dropColumn(const char* table, const char* column)
    {
        raw((std::string("ALTER TABLE ") + table + " DROP COLUMN " + column).c_str());
    }
    // Makes an empty table of the schema file again without some of its
    // columns (their references and indexes too): the databases drop no
    // column that a reference uses.
    void recreateWithout(const std::string& table, const std::vector<std::string>& gone)
    {
        auto mentions = [&](const std::string& text) {
            return std::any_of(gone.begin(), gone.end(), [&](const std::string& column) {
                return std::regex_search(text, std::regex("\\b" + column + "\\b"));
            });
        };
        std::vector<std::string> indexes;
        std::string create;
        for (const std::string& sql : DbSchema::statements(DbSchema::schemaText)) {
            if (sql.rfind("CREATE TABLE " + table + " (", 0) == 0) {
                std::string kept;
                std::istringstream lines(sql);
                for (std::string line; std::getline(lines, line);)
                    if (!mentions(line))
                        kept += line + "\n";
                create = std::regex_replace(kept, std::regex(",\\n\\)\\n$"), "\n)");
            } else if (std::regex_search(sql, std::regex("^CREATE (UNIQUE )?INDEX [A-Z0-9_]+ ON " + table + " "))
                       && !mentions(sql)) {
                indexes.push_back(sql);
            }
        }
        if (create.empty())
            throw std::logic_error("no table " + table + " in the schema file");
        exec("DROP TABLE " + table);
        exec(create);
        for (const std::string& index : indexes)
            exec(index);
    }
private:
    // Undoes what the steps from 2.17.0-3 on make, down to `revision`. The
    // columns of the program's own patches stay where a step after them
    // is not undone.
    void putBack(int revision, bool tsigNameIndex)
    {
        // 2.19.3-1: API keys without their OAuth columns.
        exec("DROP TABLE APIKEYS");
        exec("CREATE TABLE APIKEYS (AK_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AK_USERID INTEGER "
             "UNSIGNED NOT NULL, AK_NAME VARCHAR(16) NOT NULL, AK_KEY VARCHAR(64), AK_IPS TEXT, AK_CRUD TINYINT "
             "UNSIGNED DEFAULT 0 NOT NULL, AK_LAST_TS DATETIME, AK_LAST_IP VARCHAR(39), FOREIGN KEY (AK_USERID) "
             "REFERENCES USERS (U_ID) ON DELETE CASCADE)");
        exec("CREATE UNIQUE INDEX AK_USERID_NAME_IDX ON APIKEYS (AK_USERID, AK_NAME)");
        exec("CREATE UNIQUE INDEX AK_KEY_IDX ON APIKEYS (AK_KEY)");
        if (revision >= 219030)
            return;
        // 2.19.3-0
        exec("DROP TABLE OAUTH_CLIENT_URIS");
        exec("DROP TABLE OAUTH_CLIENTS");
        if (revision >= 219020)
            return;
        // 2.19.2-0
        dropColumn("SSLACCOUNTS", "SA_COMMENT");
        if (revision >= 219000)
            return;
        // 2.19.0-0
        dropColumn("EXTNAMESERVERS", "ENS_AUTH_TSIG_ALGO");
        dropColumn("NAMESERVERS", "NS_TSIG_ALGO");
        exec("DROP TABLE TSIGKEYS");
        exec("CREATE TABLE TSIGKEYS (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED NOT NULL, "
             "TK_KEY VARCHAR(64) NOT NULL, TK_NAME VARCHAR(64) NOT NULL, FOREIGN KEY (TK_MASTER_SRV) REFERENCES "
             "NAMESERVERS (NS_ID) ON DELETE CASCADE, FOREIGN KEY (TK_SLAVE_SRV) REFERENCES NAMESERVERS (NS_ID) ON "
             "DELETE CASCADE)");
        exec("CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)");
        if (tsigNameIndex)
            exec("CREATE UNIQUE INDEX TSIGKEYS_NAME_IDX ON TSIGKEYS (TK_NAME)");
        // 2.18.5-1 changes rows only.
        if (revision >= 218050)
            return;
        // 2.18.5-0, 2.18.0-4 and 2.17.0-8, with the patch columns made
        // after them.
        {
            std::vector<std::string> contracts = {"HC_LOCKED_V3", "HC_STATUSMSG"};
            std::vector<std::string> plans = {"HP_TRAFFIC"};
            if (revision < 218004) {
                contracts.push_back("HC_SITEBUILDER_CFGID");
                plans.push_back("HP_SITEBUILDER_CFGID");
            }
            if (revision < 217008)
                contracts.push_back("HC_MAINDOMAIN");
            recreateWithout("HOSTINGCONTRACTS", contracts);
            recreateWithout("HOSTINGPLANS", plans);
        }
        // 2.18.4-2 changes rows only.
        if (revision >= 218041)
            return;
        // 2.18.4-1: the mailboxes' host was no reference, 0 for none; no
        // forwarding scheme before 2.17.0-7.
        exec("DROP TABLE MAILBOXES");
        for (const std::string& sql : DbSchema::statements(DbSchema::schemaText)) {
            if (sql.rfind("CREATE TABLE MAILBOXES (", 0) != 0)
                continue;
            const std::string reference = ",\n    FOREIGN KEY (MB_SUBDOMAINID) REFERENCES SUBDOMAINS (SD_ID) ON DELETE "
                                          "RESTRICT";
            std::string old = sql;
            if (old.find(reference) == std::string::npos)
                throw std::logic_error("the schema file's mailboxes have no host reference");
            old.erase(old.find(reference), reference.size());
            if (revision < 217007) {
                const std::string srs = "\n    MB_FORWARD_SRS TINYINT UNSIGNED DEFAULT 0 NOT NULL,";
                if (old.find(srs) == std::string::npos)
                    throw std::logic_error("the schema file's mailboxes have no sender rewriting");
                old.erase(old.find(srs), srs.size());
            }
            exec(old);
        }
        exec("CREATE INDEX MB_CONTRACTID_IDX ON MAILBOXES (MB_CONTRACTID)");
        exec("CREATE INDEX MB_DOMAIN_IDX ON MAILBOXES (MB_DOMAIN)");
        if (revision >= 218040)
            return;
        // 2.18.4-0: the TSIG keys referred to no name server.
        exec("DROP TABLE TSIGKEYS");
        exec("CREATE TABLE TSIGKEYS (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED NOT NULL, "
             "TK_KEY VARCHAR(64) NOT NULL, TK_NAME VARCHAR(64) NOT NULL)");
        exec("CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)");
        // 2.18.1-0 changes rows only.
        if (revision >= 218005)
            return;
        // 2.18.0-5, with the patch column made after it.
        recreateWithout("SBSITES", {"SBS_PATH", "SBS_OPID"});
        // 2.18.0-4: the columns above.
        if (revision >= 218003)
            return;
        // 2.18.0-3: the sites of the former site builder, no extensions.
        exec("DROP TABLE SBSITES");
        exec("CREATE TABLE SBSITES (SBS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, SBS_CONTRACTID "
             "INTEGER UNSIGNED NOT NULL, SBS_BUILDERID INTEGER DEFAULT 1 NOT NULL, SBS_DOMAIN VARCHAR(255))");
        exec("DROP TABLE EXTENSIONCONFIGS");
        exec("DROP TABLE EXTENSIONS");
        // 2.18.0-2 changes rows only.
        if (revision >= 218001)
            return;
        // 2.18.0-1, 2.17.1-0 and 2.17.0-3: resellers without notices, their
        // colours and a certificate of their own.
        {
            std::vector<std::string> resellers = {"RES_NOTIFICATION_ENABLED", "RES_NOTIFICATION_TEXT"};
            if (revision < 217010)
                for (const char* column : {"RES_COLOR_PRIMARY_LIGHT", "RES_COLOR_SECONDARY_LIGHT",
                                           "RES_COLOR_PRIMARY_DARK", "RES_COLOR_SECONDARY_DARK"})
                    resellers.push_back(column);
            if (revision < 217003)
                resellers.push_back("RES_TLSID");
            recreateWithout("RESELLERS", resellers);
        }
        if (revision >= 218000)
            return;
        // 2.18.0-0
        dropColumn("DNSSEC", "DS_DSPUBLISH");
        if (revision >= 217009)
            return;
        // 2.17.0-9
        for (const char* column : {"LAC_CPU_MAX", "LAC_CPU_WEIGHT", "LAC_MEM_MAX", "LAC_TASKS_MAX"})
            dropColumn("LAC", column);
        if (revision >= 217008)
            return;
        // 2.17.0-8
        exec("DROP TABLE SCREENSHOTS");
        // 2.17.0-7: the column in the mailboxes above.
        if (revision >= 217006)
            return;
        // 2.17.0-6: forwards without their key.
        exec("DROP TABLE MAILFORWARDS");
        exec("CREATE TABLE MAILFORWARDS (MF_MAILBOXID INTEGER UNSIGNED NOT NULL, MF_ADDRESS VARCHAR(255) NOT NULL, "
             "MF_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (MF_MAILBOXID) REFERENCES MAILBOXES (MB_ID) "
             "ON DELETE CASCADE)");
        if (revision >= 217005)
            return;
        // 2.17.0-5
        raw(sqlite ? "DROP INDEX NC_NEWSID_LANGUAGE_IDX" : "DROP INDEX NC_NEWSID_LANGUAGE_IDX ON NEWSCONTENT");
        if (revision >= 217004)
            return;
        // 2.17.0-4: no news.
        for (const char* table : {"NEWSCONFIRMATION", "NEWSCONTENT", "NEWS", "NEWSFEEDS"})
            exec(std::string("DROP TABLE ") + table);
        // 2.17.0-3: the resellers above.
    }

public:
    // A new database put back to `revision` of the 2.x chain, without the
    // patch level: what every step above it makes is undone, newest first.
    // Foreign keys are left off, for the caller's rows; it turns them on.
    void toRevision(int revision, bool tsigNameIndex = true)
    {
        DbSchema::create(driver, conn);
        foreignKeys(false);
        putBack(std::max(revision, 217002), tsigNameIndex);
        if (revision < 217002)
            putBackTo216034(revision);
        if (revision < 216034)
            putBackTo215013(revision);
        if (revision < 215013)
            putBackOldest(revision);
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");
        char value[16];
        std::snprintf(value, sizeof value, "%07d", revision);
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + value + "' WHERE QV_KEY='dbschema'");
    }

private:
    // Undoes the steps 2.17.0-2 to 2.16-35, down to `revision`.
    void putBackTo216034(int revision)
    {
        // 2.17.0-2. The other three container columns of the servers sit
        // amid the base columns in the schema file: kept, their step skips them.
        dropColumn("SERVERS", "SRV_LAC_ENABLED");
        exec("DROP TABLE LAC");
        if (revision >= 217001)
            return;
        // 2.17.0-1; 2.17.0-0 changes rows only.
        dropColumn("APPREPOSOURCE", "AS_UPDATED");
        if (revision >= 216054)
            return;
        // 2.16.5-4
        dropColumn("BACKUPJOBS", "BJ_RETRY_COUNT");
        dropColumn("BACKUPJOBS", "BJ_RETRY_TS");
        if (revision >= 216053)
            return;
        // 2.16.5-3: keys without their unique indexes and their user.
        exec("DROP TABLE FIDO");
        exec("CREATE TABLE FIDO (F_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, F_USERID INTEGER UNSIGNED "
             "NOT NULL, F_USERHANDLE VARCHAR(64), F_NAME VARCHAR(64) NOT NULL, F_REGISTERED DATETIME NOT NULL, "
             "F_LASTUSED DATETIME, F_COUNTER INTEGER UNSIGNED DEFAULT 0 NOT NULL, F_PUBKEY VARCHAR(255) NOT NULL, "
             "F_KEYHANDLE TEXT NOT NULL, F_CRT TEXT, F_APPID VARCHAR(255), F_TYPE TINYINT UNSIGNED DEFAULT 0 NOT "
             "NULL)");
        if (revision >= 216051)
            return;
        // 2.16.5-1 (2.16.5-2 changes rows only): the challenges as 2.15.1-1
        // made them.
        exec("DROP TABLE PASSKEY");
        exec("CREATE TABLE PASSKEY (PK_RANDOM VARCHAR(64) NOT NULL, PK_CHALLENGE VARCHAR(64) NOT NULL, PK_TS "
             "DATETIME NOT NULL)");
        if (revision >= 216050)
            return;
        // 2.16.5-0: the cookies as 2.14.4-1 made them, with the type 2.16-42
        // gives them.
        exec("DROP TABLE AUTHCOOKIES");
        exec("CREATE TABLE AUTHCOOKIES (AC_USERID INTEGER UNSIGNED NOT NULL, AC_EXPIRE DATETIME NOT NULL, AC_COOKIE "
             "VARCHAR(64) NOT NULL, FOREIGN KEY (AC_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE)");
        exec("CREATE INDEX AC_EXPIRE_IDX ON AUTHCOOKIES (AC_EXPIRE)");
        if (revision >= 216042)
            exec("ALTER TABLE AUTHCOOKIES ADD AC_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL");
        // 2.16-44's column sits amid a later patch's columns: kept.
        if (revision >= 216043)
            return;
        // 2.16-43: recovery codes that referred to no user.
        dropColumn("BACKUPJOBS", "BJ_CREATED");
        exec("DROP TABLE PWRECOVER");
        exec("CREATE TABLE PWRECOVER (PW_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, PW_TS DATETIME NOT "
             "NULL, PW_USERID INTEGER UNSIGNED NOT NULL, PW_CODE VARCHAR(64) NOT NULL)");
        if (revision >= 216042)
            return;
        // 2.16-42; the users' alert column sits amid the base columns: kept.
        dropColumn("APIKEYS", "AK_LAST_TS");
        dropColumn("APIKEYS", "AK_LAST_IP");
        if (revision >= 216041)
            return;
        // 2.16-41: zone names without links, no rule-set names.
        exec("DROP TABLE TZ_RULENAMES");
        dropColumn("TIMEZONES", "TZ_LINK");
        if (revision >= 216040)
            return;
        // 2.16-40
        dropColumn("BACKUPSTORAGE", "BST_CONNECTIONS");
        if (revision >= 216039)
            return;
        // 2.16-39 (2.16-38 changes rows only)
        recreateWithout("BACKUPSVC", {"BS_STORAGEID"});
        if (revision >= 216037)
            return;
        // 2.16-37 (2.16-36 and 2.16-35 change rows only)
        dropColumn("BACKUPJOBS", "BJ_ARCHIVENAME");
    }

    // An empty table as it was before the steps gave it references: the
    // schema file's definition without its foreign keys and indexes, and
    // without the columns named (those the steps or later ones add). The
    // rows a new database has there are kept.
    void oldForm(const std::string& table, const std::vector<std::string>& gone = {},
                 const std::vector<std::pair<std::string, std::string>>& changed = {})
    {
        auto mentions = [&](const std::string& line) {
            return line.find("FOREIGN KEY") != std::string::npos
                || std::any_of(gone.begin(), gone.end(), [&](const std::string& column) {
                       return std::regex_search(line, std::regex("\\b" + column + "\\b"));
                   });
        };
        std::string create;
        for (const std::string& sql : DbSchema::statements(DbSchema::schemaText)) {
            if (sql.rfind("CREATE TABLE " + table + " (", 0) != 0)
                continue;
            std::istringstream lines(sql);
            for (std::string line; std::getline(lines, line);) {
                for (const auto& [from, to] : changed)
                    if (line.find(from) != std::string::npos)
                        line.replace(line.find(from), from.size(), to);
                if (!mentions(line))
                    create += line + "\n";
            }
            create = std::regex_replace(create, std::regex(",\\n\\)"), "\n)");
        }
        if (create.empty())
            throw std::logic_error("no table " + table + " in the schema file");
        exec("ALTER TABLE " + table + " RENAME " + table + "_kept");
        exec(create);
        std::string columns;
        for (const std::string& column : DbSchema::columns(driver, conn, table))
            columns += (columns.empty() ? "" : ", ") + column;
        exec("INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + table + "_kept");
        exec("DROP TABLE " + table + "_kept");
    }

    // Undoes the steps 2.16-34 to 2.16.0-0, down to `revision`. The columns
    // the schema file places amid older ones (the plan's, mail server's,
    // provider's, product's and account's, the host's HSTS) are kept: the
    // guarded statements skip them, and a panel without them is a case of
    // its own.
    void putBackTo215013(int revision)
    {
        // 2.16-34: the former restore jobs.
        exec("DROP TABLE RESTOREJOBS");
        exec("CREATE TABLE RESTOREJOBS (RJ_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, RJ_BACKUPJOBID "
             "INTEGER UNSIGNED NOT NULL, RJ_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL)");
        if (revision >= 216033)
            return;
        // 2.16-33 to 2.16.2-8: the tables without their references; no
        // certificate jobs yet.
        const struct {
            int step;
            std::vector<const char*> tables;
        } rebuilt[] = {
            {216033, {"SSLFILEAUTH"}},
            {216032, {"DYNAMICDNS"}},
            {216031, {}},
            {216030, {"APPVARS"}},
            {216029, {"MODULES", "PREFERENCES", "MAILTEMPLATES", "CUSTMAILTEMPLATES"}},
            {216028,
             {"PWUSERS", "PWPATHS", "PWPATHUSERS", "PHPTEMPLATES", "PHPVARS", "PHPSETTINGS", "APPREPO", "APPVERSIONS",
              "APPTEXTS"}},
        };
        for (const auto& [step, tables] : rebuilt) {
            if (revision >= step)
                return;
            for (const char* table : tables)
                oldForm(table);
            if (step == 216031)
                exec("DROP TABLE TLSJOBS");
            if (step == 216028) {
                oldForm("APPREPOSOURCE", {"AS_UPDATED"});
                oldForm("APPS", {"APP_DOCROOT"});
            }
        }
        if (revision >= 216027)
            return;
        // 2.16.2-7: the names of certified domains without their index.
        raw(sqlite ? "DROP INDEX SCD_NAME_IDX" : "DROP INDEX SCD_NAME_IDX ON SSLCERTDOMAINS");
        if (revision >= 216026)
            return;
        // 2.16.2-6: jobs without their new references, and a removal mark
        // that could be empty.
        oldForm("BACKUPJOBS",
                {"BJ_OBJECTID", "BJ_OBJECTNAME", "BJ_PLANID", "BJ_STORAGEID", "BJ_ARCHIVENAME", "BJ_CREATED",
                 "BJ_RETRY_COUNT", "BJ_RETRY_TS"},
                {{"BJ_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL", "BJ_DELETE TINYINT UNSIGNED"}});
        if (revision >= 216022)
            return;
        // 2.16.2-2 (2.16.2-5 to 2.16.2-3 add kept columns): providers without
        // their unique name index.
        raw(sqlite ? "DROP INDEX SP_NAME_IDX" : "DROP INDEX SP_NAME_IDX ON SSLPROVIDERS");
        if (revision >= 216021)
            return;
        // 2.16.2-1: no mail spool.
        exec("DROP TABLE MAILS_TO");
        exec("DROP TABLE MAILS");
        if (revision >= 216020)
            return;
        // 2.16.2-0 (2.16.0-6 changes rows only)
        dropColumn("BACKUPSTORAGE", "BST_STATUS");
        dropColumn("BACKUPSTORAGE", "BST_MESSAGE");
        if (revision >= 216005)
            return;
        // 2.16.0-5
        dropColumn("SESSIONS", "S_UUID");
        if (revision >= 216004)
            return;
        // 2.16.0-4
        for (const char* column : {"MB_LIMIT_HOUR", "MB_LIMIT_STATUS", "MB_LIMIT_LASTBLOCKED", "MB_LIMIT_BLOCKCOUNT"})
            dropColumn("MAILBOXES", column);
        dropColumn("HOSTINGCONTRACTS", "HC_MAILLIMIT_HOUR");
        if (revision >= 216003)
            return;
        // 2.16.0-3
        dropColumn("HOSTINGCONTRACTS", "HC_MINISITES");
        if (revision >= 216002)
            return;
        // 2.16.0-2 (2.16.0-1 changes rows only)
        dropColumn("DBS", "DB_STAT_TS");
        if (revision >= 216000)
            return;
        // 2.16.0-0: keys without the reference to their zone.
        oldForm("DNSSEC", {"DS_DSPUBLISH"});
    }

    // Undoes the steps 2.15.1-3 to 2.14.3-0, down to `revision` (0214010
    // is the oldest the chain takes).
    void putBackOldest(int revision)
    {
        // 2.15.1-3: the permission tree without the web shell's right, in
        // the shape the step finds (a last right below the hosting
        // contract's ending at 60).
        exec("DELETE FROM PERMISSIONS");
        permissionTree(revision >= 215013);
        if (revision >= 215012)
            return;
        // 2.15.1-2: statistics archives and slots without their keys.
        exec("DROP TABLE RRD_MAIL");
        exec("DROP TABLE RRA_MAIL");
        exec(withoutKeys("RRA_MAIL"));
        exec(withoutKeys("RRD_MAIL"));
        if (revision >= 215011)
            return;
        // 2.15.1-1: sessions without a security key, no challenges.
        recreateWithout("SESSIONS", {"S_FIDO", "S_UUID"});
        exec("DROP TABLE PASSKEY");
        if (revision >= 215010)
            return;
        // 2.15.1-0
        dropColumn("SUBDOMAINS", "SD_DKIM_SELECTOR");
        if (revision >= 215000)
            return;
        // 2.15.0-0 and 2.14.4-5, with what 2.17.0-3 adds.
        std::vector<std::string> resellers = {"RES_TLSID",
                                              "RES_COLOR_PRIMARY_LIGHT",
                                              "RES_COLOR_SECONDARY_LIGHT",
                                              "RES_COLOR_PRIMARY_DARK",
                                              "RES_COLOR_SECONDARY_DARK",
                                              "RES_NOTIFICATION_ENABLED",
                                              "RES_NOTIFICATION_TEXT",
                                              "RES_MAIL_METHOD",
                                              "RES_SMTP_HOST",
                                              "RES_SMTP_USER",
                                              "RES_SMTP_PASSWORD",
                                              "RES_SMTP_PORT",
                                              "RES_SMTP_ENCRYPT"};
        if (revision < 214045)
            resellers.push_back("RES_LOGO_SVG");
        recreateWithout("RESELLERS", resellers);
        if (revision >= 214044)
            return;
        // 2.14.4-4
        dropColumn("BACKUPSTORAGE", "BST_INSECURE");
        if (revision >= 214043)
            return;
        // 2.14.4-3: no backup storages.
        exec("DROP TABLE BACKUPSTORAGE");
        if (revision >= 214042)
            return;
        // 2.14.4-2
        recreateWithout("DBSERVERS", {"DBS_CODE", "DBS_IS_DEFAULT"});
        if (revision >= 214041)
            return;
        // 2.14.4-1: no login cookies.
        exec("DROP TABLE AUTHCOOKIES");
        if (revision >= 214040)
            return;
        // 2.14.4-0, with what 2.16.0-3, 2.16.0-4, 2.17.0-8, 2.18.0-4 and
        // 2.18.5-0 add.
        recreateWithout("HOSTINGCONTRACTS", {"HC_MAINDOMAIN", "HC_SITEBUILDER_CFGID", "HC_LOCKED_V3", "HC_STATUSMSG",
                                             "HC_API", "HC_MINISITES", "HC_MAILLIMIT_HOUR"});
        recreateWithout("HOSTINGPLANS", {"HP_SITEBUILDER_CFGID", "HP_TRAFFIC", "HP_API"});
        if (revision >= 214030)
            return;
        // 2.14.3-0
        dropColumn("CUSTOMERS", "CUST_CID_INT");
    }

    // The schema file's definition of a table without its primary and
    // foreign keys.
    std::string withoutKeys(const std::string& table)
    {
        for (const std::string& sql : DbSchema::statements(DbSchema::schemaText))
            if (sql.rfind("CREATE TABLE " + table + " (", 0) == 0) {
                std::string kept = std::regex_replace(sql, std::regex("\\n    (PRIMARY|FOREIGN) KEY [^\\n]*"), "");
                return std::regex_replace(kept, std::regex(",\\n\\)$"), "\n)");
            }
        throw std::logic_error("no table " + table + " in the schema file");
    }

    // A root, the hosting group with 29 rights (bounds 3 to 60) and the
    // servers' group; the web shell's right as the last hosting right.
    void permissionTree(bool webShell)
    {
        const int shift = webShell ? 2 : 0;
        auto node = [&](int id, int type, int left, int right, int level, const std::string& key) {
            exec("INSERT INTO PERMISSIONS (P_ID, P_TYPE, P_IDLEFT, P_IDRIGHT, P_IDLEVEL, P_GROUPING, P_MODULEID, "
                 "P_PERMISSIONID, P_KEY, P_NAME) VALUES ("
                 + std::to_string(id) + ", " + std::to_string(type) + ", " + std::to_string(left) + ", "
                 + std::to_string(right) + ", " + std::to_string(level) + ", 0, 2, " + std::to_string(id) + ", '" + key
                 + "', '" + key + "')");
        };
        node(1, 0, 1, 64 + shift, 0, "ROOT");
        node(2, 0, 2, 61 + shift, 1, "HST");
        for (int k = 0; k < 29; ++k)
            node(3 + k, 2, 3 + 2 * k, 4 + 2 * k, 2, "HST_OLD_" + std::to_string(k));
        node(32, 0, 62 + shift, 63 + shift, 1, "SRV");
        if (webShell)
            exec("INSERT INTO PERMISSIONS (P_ID, P_TYPE, P_IDLEFT, P_IDRIGHT, P_IDLEVEL, P_GROUPING, P_MODULEID, "
                 "P_PERMISSIONID, P_KEY, P_NAME) VALUES (33, 2, 61, 62, 2, 20, 2, 17, 'HST_OBJ_WEBSHELL', 'WebShell')");
    }

    void exec(const std::string& sql) { conn.exec(sql.c_str()); }
    // A statement the portable dialect has no form for, in the backend's own.
    void raw(const char* sql)
    {
        auto s = conn.prepare_passthrough(sqlite ? "sqlite" : "mysql", sql, -1);
        s->execute();
    }

    DB::Driver& driver;
    DB::Connection& conn;
    bool sqlite;
};

} // namespace upgradetest
