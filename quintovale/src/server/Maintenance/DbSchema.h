#pragma once
// The panel database of a new installation: the tables and first rows of
// quintovale/sql/schema.sql (built into the program), made on an empty
// database at the current schema revision.

#include <string>
#include <vector>

namespace DB {
class Connection;
class Driver;
} // namespace DB

class DbSchema {
public:
    // The schema file's text.
    static const char* const schemaText;

    // The statements of a schema text in order, without comments and
    // without their closing semicolons.
    static std::vector<std::string> statements(const std::string& text);

    // The names of the database's tables, sorted; "SQLite" and "MySQL"
    // drivers only.
    static std::vector<std::string> tables(DB::Driver& driver, DB::Connection& connection);
    // The names of a table's columns in their order, and of its indexes
    // (made by CREATE INDEX, sorted), as the database keeps them; empty for
    // a table it does not have. The same drivers.
    static std::vector<std::string> columns(DB::Driver& driver, DB::Connection& connection, const std::string& table);
    static std::vector<std::string> indexes(DB::Driver& driver, DB::Connection& connection, const std::string& table);

    // Makes every table and the rows of a new installation (customer 1, the
    // administrator "admin" without a password, the reference rows, the time
    // zones). Refuses a database that has any table, with
    // std::runtime_error, before it changes anything. On SQLite it all
    // happens in one transaction; MariaDB/MySQL commit each table as it is
    // made, so on failure the tables made so far are dropped again. Either
    // way a failure leaves the database empty and the error goes on.
    static void create(DB::Driver& driver, DB::Connection& connection);
    // The same from another schema text (tests).
    static void create(DB::Driver& driver, DB::Connection& connection, const std::string& text);
    // Gives the database fresh secrets of a new installation (customer 1's
    // crypto salt, the administrator's random, the installation's id salt,
    // replacing those it has), never shared between installations; part of
    // create(), and for a copy of a database that create() made.
    static void newSecrets(DB::Connection& connection);
};
