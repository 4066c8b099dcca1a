#pragma once
// A new panel database put back to an older revision of the 2.x chain:
// what each upgrade step from the one after that revision on makes is
// undone, so that the steps have their work again. The step tests and the
// chain's benchmark share it; the rows a step carries are theirs to add.

#include "server/Maintenance/DbSchema.h"

#include "StdRegex.h"
#include "libtessel/DB/DB.h"

#include <algorithm>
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
        : driver(driver), conn(connection), backend(backend)
    {
    }

    // Makes the schema file's tables, puts them back to `revision` and
    // writes it, without the patch level a 2.x panel did not have. Foreign
    // keys stay off for the caller's rows; foreignKeys(true) ends it. The
    // name index of the TSIG keys can be left out, for a step to fail on
    // two keys of one name.
    void toRevision(int revision, bool tsigNameIndex = true)
    {
        DbSchema::create(driver, conn);
        foreignKeys(false);
        putBack(revision, tsigNameIndex);
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");
        char value[16];
        std::snprintf(value, sizeof value, "%07d", revision);
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + value + "' WHERE QV_KEY='dbschema'");
    }

    void foreignKeys(bool on)
    {
        raw(backend == Backend::SQLite ? (on ? "PRAGMA foreign_keys=on" : "PRAGMA foreign_keys=off")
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
    void putBack(int revision, bool tsigNameIndex)
    {
        // 2.19.3-1 and 2.19.3-0
        exec("DROP TABLE APIKEYS");
        exec("CREATE TABLE APIKEYS (AK_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AK_USERID INTEGER "
             "UNSIGNED NOT NULL, AK_NAME VARCHAR(16) NOT NULL, AK_KEY VARCHAR(64), AK_IPS TEXT, AK_CRUD TINYINT "
             "UNSIGNED DEFAULT 0 NOT NULL, AK_LAST_TS DATETIME, AK_LAST_IP VARCHAR(39), FOREIGN KEY (AK_USERID) "
             "REFERENCES USERS (U_ID) ON DELETE CASCADE)");
        exec("CREATE UNIQUE INDEX AK_USERID_NAME_IDX ON APIKEYS (AK_USERID, AK_NAME)");
        exec("CREATE UNIQUE INDEX AK_KEY_IDX ON APIKEYS (AK_KEY)");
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
        if (revision >= 218051)
            return;
        // 2.18.4-1: the mailboxes' host was no reference, 0 for none.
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
        // 2.18.4-0: the TSIG keys referred to no name server.
        exec("DROP TABLE TSIGKEYS");
        exec("CREATE TABLE TSIGKEYS (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED NOT NULL, "
             "TK_KEY VARCHAR(64) NOT NULL, TK_NAME VARCHAR(64) NOT NULL)");
        exec("CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)");
        // 2.18.5-0 and 2.18.0-4, with the patch columns made after them
        recreateWithout("HOSTINGCONTRACTS", {"HC_MAINDOMAIN", "HC_SITEBUILDER_CFGID", "HC_LOCKED_V3", "HC_STATUSMSG"});
        recreateWithout("HOSTINGPLANS", {"HP_SITEBUILDER_CFGID", "HP_TRAFFIC"});
        // 2.18.0-3: the sites of the former site builder, no extensions,
        // and no reseller row of the provider's.
        exec("DROP TABLE SBSITES");
        exec("CREATE TABLE SBSITES (SBS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, SBS_CONTRACTID "
             "INTEGER UNSIGNED NOT NULL, SBS_BUILDERID INTEGER DEFAULT 1 NOT NULL, SBS_DOMAIN VARCHAR(255))");
        exec("DROP TABLE EXTENSIONCONFIGS");
        exec("DROP TABLE EXTENSIONS");
        // 2.18.0-0
        dropColumn("DNSSEC", "DS_DSPUBLISH");
        // 2.17.1-0 (the resellers below) to 2.17.0-8
        for (const char* column : {"LAC_CPU_MAX", "LAC_CPU_WEIGHT", "LAC_MEM_MAX", "LAC_TASKS_MAX"})
            dropColumn("LAC", column);
        exec("DROP TABLE SCREENSHOTS");
        // 2.17.0-7 and 2.17.0-6: forwards without their key; 2.17.0-5 and
        // 2.17.0-4: no news.
        exec("DROP TABLE MAILFORWARDS");
        exec("CREATE TABLE MAILFORWARDS (MF_MAILBOXID INTEGER UNSIGNED NOT NULL, MF_ADDRESS VARCHAR(255) NOT NULL, "
             "MF_DELETE TINYINT UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (MF_MAILBOXID) REFERENCES MAILBOXES (MB_ID) "
             "ON DELETE CASCADE)");
        for (const char* table : {"NEWSCONFIRMATION", "NEWSCONTENT", "NEWS", "NEWSFEEDS"})
            exec(std::string("DROP TABLE ") + table);
        // 2.17.0-3: resellers without a certificate of their own.
        recreateWithout("RESELLERS",
                        {"RES_TLSID", "RES_COLOR_PRIMARY_LIGHT", "RES_COLOR_SECONDARY_LIGHT", "RES_COLOR_PRIMARY_DARK",
                         "RES_COLOR_SECONDARY_DARK", "RES_NOTIFICATION_ENABLED", "RES_NOTIFICATION_TEXT"});
    }


private:
    void exec(const std::string& sql) { conn.exec(sql.c_str()); }
    // A statement the portable dialect has no form for, in the backend's own.
    void raw(const char* sql)
    {
        auto s = conn.prepare_passthrough(backend == Backend::SQLite ? "sqlite" : "mysql", sql, -1);
        s->execute();
    }

    DB::Driver& driver;
    DB::Connection& conn;
    Backend backend;
};

} // namespace upgradetest
