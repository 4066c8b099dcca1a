#pragma once
// A panel database on either backend held against the schema file: the
// file's tables, columns in order and indexes, and small readers.

#include "DbBackends.h"
#include "TestSupport.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"

#include "StdRegex.h"
#include "TestSupport.h"
#include "libtessel/Util/DateTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each table's columns in the order the schema file lists them.
std::map<std::string, std::vector<std::string>> schemaColumns()
{
    std::map<std::string, std::vector<std::string>> out;
    std::regex create("^CREATE TABLE ([A-Z0-9_]+) \\(");
    std::regex column("\\n    ([A-Z0-9_]+) (INTEGER|SMALLINT|TINYINT|BIGINT|VARCHAR|TEXT|DATETIME)");
    for (const auto& s : DbSchema::statements(DbSchema::schemaText)) {
        std::smatch m;
        if (!std::regex_search(s, m, create))
            continue;
        auto& cols = out[m[1]];
        for (auto it = std::sregex_iterator(s.begin(), s.end(), column); it != std::sregex_iterator(); ++it)
            cols.push_back((*it)[1]);
    }
    return out;
}

// Each table's indexes made by CREATE INDEX in the file, sorted; every
// table of the file has an entry.
std::map<std::string, std::vector<std::string>> schemaIndexes()
{
    std::map<std::string, std::vector<std::string>> out;
    std::regex table("^CREATE TABLE ([A-Z0-9_]+) \\(");
    std::regex index("^CREATE (UNIQUE )?INDEX ([A-Z0-9_]+) ON ([A-Z0-9_]+) ");
    for (const auto& s : DbSchema::statements(DbSchema::schemaText)) {
        std::smatch m;
        if (std::regex_search(s, m, table))
            out[m[1]];
        else if (std::regex_search(s, m, index))
            out[m[3]].push_back(m[2]);
    }
    for (auto& [name, indexes] : out)
        std::sort(indexes.begin(), indexes.end());
    return out;
}

std::vector<std::string> schemaTables()
{
    std::vector<std::string> names;
    std::regex create("^CREATE TABLE ([A-Z0-9_]+) \\(");
    for (const auto& s : DbSchema::statements(DbSchema::schemaText)) {
        std::smatch m;
        if (std::regex_search(s, m, create))
            names.push_back(m[1]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SchemaDb : public dbbackend::OnBothBackends {
protected:
    void make() { DbSchema::create(*driver, *conn); }

    // A statement the portable dialect has no form for, in the backend's own.
    void raw(const char* sql)
    {
        auto s = conn->prepare_passthrough(std::string(GetParam()) == "SQLite" ? "sqlite" : "mysql", sql, -1);
        s->execute();
    }

    std::string text(const char* sql, const char* param = nullptr)
    {
        auto s = conn->prepare(sql);
        if (param)
            s->bindString(param);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return "<no row>";
        const char* v = row->string((unsigned short)0);
        return v ? v : "<null>";
    }

    uint64_t number(const char* sql)
    {
        auto s = conn->prepare(sql);
        s->execute();
        return s->fetchRow()->uint64((unsigned short)0);
    }

    // The tables named in `anyColumnOrder` are held to the file's columns
    // in any order: a step adds in place, at the end, a column that a new
    // database has between others.
    void checkCurrentRevisionWithEveryTable(const std::set<std::string>& anyColumnOrder = {})
    {
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"), "0219031");
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema_v3"),
                  std::to_string(UpgradeDb::currentPatchLevel()));
        EXPECT_EQ(DbSchema::tables(*driver, *conn), schemaTables());
        // Every table with the file's columns in the file's order: the same
        // on both databases.
        for (const auto& [table, expected] : schemaColumns()) {
            auto s = conn->prepare(("SELECT * FROM " + table + " LIMIT 1").c_str());
            s->execute();
            std::vector<std::string> got;
            for (int i = 0; i < s->colCount(); ++i)
                got.emplace_back(s->colName(i));
            if (anyColumnOrder.count(table)) {
                auto sorted = expected;
                std::sort(got.begin(), got.end());
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(got, sorted) << table;
                continue;
            }
            EXPECT_EQ(got, expected) << table;
        }
        // And the file's indexes, under their names, and no other.
        for (const auto& [table, expected] : schemaIndexes())
            EXPECT_EQ(DbSchema::indexes(*driver, *conn, table), expected) << table;
        // The zones proper are the program's; an upgraded database has the
        // link names besides.
        EXPECT_EQ(number("SELECT COUNT(*) FROM TIMEZONES WHERE TZ_LINK IS NULL"), DateTimeZone::zones().size());

        // Only once, and a refused second run changes nothing.
        EXPECT_THROW(DbSchema::create(*driver, *conn), std::runtime_error);
        EXPECT_EQ(number("SELECT COUNT(*) FROM USERS"), 1u);
    }
};

// A new database put back to an older revision of the 2.x chain, for the
// upgrade steps to bring it to the current schema again.
class UpgradeStepsDb : public SchemaDb {
protected:
    bool sqlite() const { return std::string(GetParam()) == "SQLite"; }
    void foreignKeys(bool on)
    {
        raw(sqlite() ? (on ? "PRAGMA foreign_keys=on" : "PRAGMA foreign_keys=off")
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
        ASSERT_FALSE(create.empty()) << table;
        exec("DROP TABLE " + table);
        exec(create);
        for (const std::string& index : indexes)
            exec(index);
    }
    static bool holds(const std::vector<std::string>& names, const char* name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    std::string revision() { return text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"); }

    // Undoes what the steps from 2.17.0-3 on make, down to `revision`.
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
            ASSERT_NE(old.find(reference), std::string::npos);
            old.erase(old.find(reference), reference.size());
            if (revision < 217007) {
                const std::string srs = "\n    MB_FORWARD_SRS TINYINT UNSIGNED DEFAULT 0 NOT NULL,";
                ASSERT_NE(old.find(srs), std::string::npos);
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

    std::vector<std::string> stepLines(const testsupport::CaptureChannel& log)
    {
        std::vector<std::string> lines;
        for (const auto& [level, line] : log.got)
            if (line.rfind("Upgrading database schema", 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

} // namespace
