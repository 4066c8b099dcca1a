#pragma once
// A panel database on either backend held against the schema file: the
// file's tables, columns in order and indexes, and small readers.

#include "DbBackends.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"

#include "StdRegex.h"
#include "libtessel/Util/DateTimeZone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

    void checkCurrentRevisionWithEveryTable()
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

} // namespace
