#pragma once
// The panel database of a new installation for a test, on either backend.
//
// On the suite's MariaDB, making the schema (126 tables with their keys and
// references, the reference rows, the time zones) is most of what a test on
// it costs, and it is the server's CPU, which the test's own time does not
// show: hundreds of such tests at once kept the server busy on several
// cores. So it is made once per server run, by the first test that needs
// it, in a template database, and each test gets a copy: the template's own
// table definitions and rows, sent in two round trips, then fresh secrets
// of a new installation (DbSchema::newSecrets). What a test sees is what
// DbSchema::create makes (Schema_test's SchemaTestCopy proves it); the
// schema's own tests still make it the product's way.
//
// SQLite databases are made the product's way: a copy from a template file
// saved a sixth of a short test's own time, 15 ms, too little to be worth a
// second path.

#include "mariadb/MariaDbTestServer.h"
#include "server/Maintenance/DbSchema.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/DateTimeZone.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <vector>

namespace panelschema {

namespace detail {

// The fingerprint (FNV-1a) of what a new database holds, so that a server
// that outlives a rebuild never hands out the template of another schema.
inline std::string fingerprint(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const std::string& part) {
        for (unsigned char c : part) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    add(text);
    // The time zones are rows of a new database too.
    for (const auto& zone : DateTimeZone::zones())
        add(zone);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// What a copy of the template is made from, read once per test program.
struct Template {
    std::string name;
    std::string createTables; // every table's definition, ";"-separated
    std::string copyRows;     // INSERT ... SELECT for each table with rows
};

// The template database of this server run, made by the first program that
// asks for it. A named server lock orders the programs that ask at once;
// the lock ends with its holder's connection, so a program that died while
// making the template leaves it unmarked and the next one makes it again.
inline Template makeTemplate(DB::Driver& driver)
{
    const std::string fp = fingerprint(DbSchema::schemaText);
    Template t;
    t.name = "qvtest_schema_" + fp;
    const std::string done = "qvtest_schemadone_" + fp;

    mariadbtest::RawConnection raw;
    if (raw.value("SELECT GET_LOCK('" + t.name + "', 300)") != "1")
        throw std::runtime_error("panel schema template: the lock " + t.name + " was not granted");
    if (raw.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + done + "'") == "0") {
        raw.exec("DROP DATABASE IF EXISTS " + t.name);
        raw.exec("CREATE DATABASE " + t.name);
        const mariadbtest::Server& s = mariadbtest::server();
        std::unique_ptr<DB::Connection> c(driver.connect(nullptr, t.name.c_str(), s.user.c_str(), s.password.c_str(),
                                                         mariadbtest::TestDatabase::socketOptions().c_str()));
        DbSchema::create(driver, *c);
        raw.exec("CREATE DATABASE " + done);
    }

    std::string counts;
    const auto tables =
        raw.rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + t.name + "'");
    for (const auto& row : tables) {
        const std::string& table = row[0];
        const auto create = raw.rows("SHOW CREATE TABLE " + t.name + ".`" + table + "`");
        if (create.empty() || create[0].size() < 2)
            throw std::runtime_error("panel schema template: no definition of " + table);
        t.createTables += create[0][1] + ";\n";
        counts += std::string(counts.empty() ? "" : " UNION ALL ") + "SELECT '" + table + "', COUNT(*) FROM " +
                  t.name + ".`" + table + "`";
    }
    if (tables.empty())
        throw std::runtime_error("panel schema template " + t.name + " has no tables");
    for (const auto& row : raw.rows(counts))
        if (row[1] != "0")
            t.copyRows += "INSERT INTO `" + row[0] + "` SELECT * FROM " + t.name + ".`" + row[0] + "`;\n";
    raw.value("SELECT RELEASE_LOCK('" + t.name + "')");
    return t;
}

inline const Template& templateOf(DB::Driver& driver)
{
    static std::mutex m;
    static std::unique_ptr<Template> t;
    std::lock_guard<std::mutex> lock(m);
    if (!t)
        t = std::make_unique<Template>(makeTemplate(driver));
    return *t;
}

} // namespace detail

// Makes the panel's tables and first rows in the empty database of
// `connection`, as DbSchema::create does.
inline void create(DB::Driver& driver, DB::Connection& connection)
{
    if (strcasecmp(driver.getName(), "MySQL") != 0) {
        DbSchema::create(driver, connection);
        return;
    }
    if (!DbSchema::tables(driver, connection).empty())
        throw std::runtime_error("Database is not empty: the panel tables are only made in an empty database");
    const detail::Template& t = detail::templateOf(driver);
    std::string database;
    {
        auto s = connection.prepare_passthrough("mysql", "SELECT DATABASE() AS D", -1);
        s->execute();
        DB::Row* row = s->fetchRow();
        const char* name = row ? row->string("D") : nullptr;
        if (!name || !*name)
            throw std::runtime_error("panel schema: the connection has no database");
        database = name;
    }
    mariadbtest::RawConnection raw(database, false, mariadbtest::RawConnection::Statements::Many);
    // The definitions refer to tables made later in the batch, and the rows
    // are the template's, already consistent.
    raw.execAll("SET foreign_key_checks = 0;\n" + t.createTables);
    raw.execAll("START TRANSACTION;\n" + t.copyRows + "COMMIT;\nSET foreign_key_checks = 1");
    DbSchema::newSecrets(connection);
}

} // namespace panelschema
