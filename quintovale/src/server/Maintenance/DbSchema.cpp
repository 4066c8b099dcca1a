#include "server/Maintenance/DbSchema.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <strings.h>

namespace {

const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

bool isSqlite(DB::Driver& driver)
{
    return strcasecmp(driver.getName(), "SQLite") == 0;
}

bool isMysql(DB::Driver& driver)
{
    return strcasecmp(driver.getName(), "MySQL") == 0;
}

void passthrough(DB::Driver& driver, DB::Connection& connection, const char* sqliteSql, const char* mysqlSql)
{
    const char* sql = isSqlite(driver) ? sqliteSql : mysqlSql;
    auto s = connection.prepare_passthrough(isSqlite(driver) ? "sqlite" : "mysql", sql, -1);
    s->execute();
}

// The table a CREATE TABLE statement makes, or empty for other statements.
std::string createdTable(const std::string& statement)
{
    static const std::string kCreate = "CREATE TABLE ";
    if (statement.compare(0, kCreate.size(), kCreate) != 0)
        return {};
    size_t end = statement.find_first_of(" (\n", kCreate.size());
    return statement.substr(kCreate.size(), end - kCreate.size());
}

} // namespace

std::vector<std::string> DbSchema::statements(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line.compare(first, 2, "--") == 0)
            continue;
        size_t last = line.find_last_not_of(" \t\r");
        line = line.substr(0, last + 1);
        if (!current.empty())
            current += '\n';
        current += line;
        if (line.back() == ';') {
            current.pop_back();
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.find_first_not_of(" \t\r\n") != std::string::npos)
        throw std::runtime_error("Schema: statement without closing semicolon: " + current);
    return out;
}

std::vector<std::string> DbSchema::tables(DB::Driver& driver, DB::Connection& connection)
{
    const char* sql;
    if (isSqlite(driver))
        sql = "SELECT name AS T FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
    else if (isMysql(driver))
        sql = "SELECT TABLE_NAME AS T FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()";
    else
        throw std::runtime_error(std::string("Schema: unsupported database driver ") + driver.getName());
    auto s = connection.prepare_passthrough(isSqlite(driver) ? "sqlite" : "mysql", sql, -1);
    s->execute();
    std::vector<std::string> names;
    while (DB::Row* row = s->fetchRow()) {
        const char* name = row->string("T");
        names.emplace_back(name ? name : "");
    }
    s.reset();
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// One text column of every row of a query in the database's own dialect,
// the table's name bound to each of its parameters (SQLite's has one).
// MariaDB reads information_schema through the tables it names: only a
// schema and a table given as constants keep it to that one table, where a
// reference to an outer query's row opens every table of every database on
// the server, once per row.
std::vector<std::string> namesOf(DB::Driver& driver, DB::Connection& connection, const char* sqliteSql,
    const char* mysqlSql, int mysqlParams, const std::string& table)
{
    const bool sqlite = isSqlite(driver);
    if (!sqlite && !isMysql(driver))
        throw std::runtime_error(std::string("Schema: unsupported database driver ") + driver.getName());
    const int params = sqlite ? 1 : mysqlParams;
    auto s = connection.prepare_passthrough(sqlite ? "sqlite" : "mysql", sqlite ? sqliteSql : mysqlSql, params);
    for (int i = 0; i < params; ++i)
        s->bindString(table.c_str());
    s->execute();
    std::vector<std::string> names;
    while (DB::Row* row = s->fetchRow()) {
        const char* name = row->string("N");
        names.emplace_back(name ? name : "");
    }
    return names;
}

} // namespace

std::vector<std::string> DbSchema::columns(DB::Driver& driver, DB::Connection& connection, const std::string& table)
{
    return namesOf(driver, connection, "SELECT name AS N FROM pragma_table_info(?) ORDER BY cid",
        "SELECT COLUMN_NAME AS N FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        1, table);
}

std::vector<std::string> DbSchema::indexes(DB::Driver& driver, DB::Connection& connection, const std::string& table)
{
    // SQLite's own indexes of keys and unique columns are "sqlite_autoindex_"
    // and made with the table (origin "c" is CREATE INDEX); MariaDB names its
    // primary key PRIMARY and makes an index for each foreign key that no
    // index serves, named after the key's first column (the schema's own
    // names end in _IDX), which CREATE INDEX never makes.
    std::vector<std::string> names = namesOf(driver, connection,
        "SELECT name AS N FROM pragma_index_list(?) WHERE origin = 'c'",
        "SELECT DISTINCT s.INDEX_NAME AS N FROM information_schema.STATISTICS s WHERE s.TABLE_SCHEMA = DATABASE() "
        "AND s.TABLE_NAME = ? AND s.INDEX_NAME <> 'PRIMARY' AND NOT EXISTS (SELECT 1 FROM "
        "information_schema.KEY_COLUMN_USAGE k WHERE k.TABLE_SCHEMA = DATABASE() AND k.TABLE_NAME = ? "
        "AND k.REFERENCED_TABLE_NAME IS NOT NULL AND (k.CONSTRAINT_NAME = s.INDEX_NAME OR "
        "k.COLUMN_NAME = s.INDEX_NAME))",
        2, table);
    std::sort(names.begin(), names.end());
    return names;
}

void DbSchema::newSecrets(DB::Connection& connection)
{
    const std::string salt = StringUtil::createRandomString(8, kAlphabet);
    const std::string random = StringUtil::createRandomString(32, kAlphabet);
    {
        auto s = connection.prepare("UPDATE CUSTOMERS SET CUST_CRYPTOSALT=:1 WHERE CUST_ID=1");
        s->bindString(salt.c_str());
        s->execute();
    }
    {
        auto s = connection.prepare("UPDATE USERS SET U_RANDOM=:1 WHERE U_ID=1");
        s->bindString(random.c_str());
        s->execute();
    }
    {
        // The installation's id salt, with the schema: ids encrypted
        // with it must stay readable for the life of the installation.
        const std::string idSalt =
            StringUtil::createRandomString(14, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
        connection.exec("DELETE FROM QUINTOVALE WHERE QV_KEY='idsalt'");
        auto s = connection.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('idsalt', :1)");
        s->bindString(idSalt.c_str());
        s->execute();
    }
}

void DbSchema::create(DB::Driver& driver, DB::Connection& connection)
{
    create(driver, connection, schemaText);
}

void DbSchema::create(DB::Driver& driver, DB::Connection& connection, const std::string& text)
{
    if (!tables(driver, connection).empty())
        throw std::runtime_error("Database is not empty: the panel tables are only made in an empty database");
    const std::vector<std::string> all = statements(text);

    // MariaDB checks references when a table is made; tables may refer to
    // tables made later in the file.
    const bool mysql = isMysql(driver);
    if (mysql)
        passthrough(driver, connection, "", "SET foreign_key_checks = 0");
    std::vector<std::string> made;
    try {
        DB::Transaction tx(connection);
        for (const auto& statement : all) {
            std::string table = createdTable(statement);
            connection.exec(statement.c_str());
            if (!table.empty())
                made.push_back(std::move(table));
        }
        for (const auto& zone : DateTimeZone::zones()) {
            auto s = connection.prepare("INSERT INTO TIMEZONES (TZ_NAME) VALUES (:1)");
            s->bindString(zone.c_str());
            s->execute();
        }
        uint32_t utc = 0;
        {
            auto s = connection.prepare("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME=:1");
            s->bindString("Etc/UTC");
            s->execute();
            if (DB::Row* row = s->fetchRow())
                utc = row->uint32("TZ_ID");
        }
        {
            auto s = connection.prepare("UPDATE USERS SET U_TIMEZONE=:1 WHERE U_ID=1");
            s->bindUInt32(utc ? &utc : nullptr);
            s->execute();
        }
        newSecrets(connection);
        tx.commit();
    } catch (...) {
        // The guard has rolled back; what a rollback cannot take back
        // (tables committed by MariaDB) is dropped here.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            try {
                connection.exec(("DROP TABLE IF EXISTS " + *it).c_str());
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Schema: could not drop table %s again: %s", it->c_str(),
                          e.what());
            }
        }
        if (mysql) {
            try {
                passthrough(driver, connection, "", "SET foreign_key_checks = 1");
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    if (mysql)
        passthrough(driver, connection, "", "SET foreign_key_checks = 1");
    Log::logf(Log::INFO, 0, nullptr, 0, "Panel database created (%zu tables)", made.size());
}
