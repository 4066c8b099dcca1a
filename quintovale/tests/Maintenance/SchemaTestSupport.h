#pragma once
// A panel database on either backend held against the schema file: the
// file's tables, columns in order and indexes, and small readers.

#include "DbBackends.h"
#include "TestSupport.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"
#include "UpgradePutBack.h"

#include "StdRegex.h"
#include "TestSupport.h"
#include "libtessel/Util/DateTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
// upgrade steps to bring it to the current schema again. Every range's
// tests enter on the same put-back, so that each step meets the tables of
// its revision, whatever range wrote it.
class UpgradeStepsDb : public SchemaDb {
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
    void recreateWithout(const std::string& table, const std::vector<std::string>& gone)
    {
        putBackTool().recreateWithout(table, gone);
    }
    static bool holds(const std::vector<std::string>& names, const char* name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    std::string revision() { return text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1", "dbschema"); }

    // A new database put back to `revision` of the 2.x chain, without the
    // patch level. Foreign keys are left off, for the caller's rows; it
    // turns them on.
    void newDatabaseAt(int revision, bool tsigNameIndex = true) { putBackTool().toRevision(revision, tsigNameIndex); }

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
