#pragma once
// The column values of one table row, turned into a prepared INSERT, UPDATE
// or SELECT with numbered placeholders and every value bound.
//
// Values are kept as text (or SQL NULL) and the database converts them to the
// column's type. Columns come out in byte-wise order of their names, not in
// the order they were added. Column, table and condition texts are spliced
// into the SQL: they come from code, never from input; the values are always
// bound.
//
// A statement binds the factory's own texts by reference: execute it before
// the factory is changed or destroyed.

#include "libtessel/Util/Date.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace DB {
class Connection;
class Statement;
} // namespace DB

class SqlFactory {
public:
    // One rule of json2sql: the JSON member and the column it goes to (null:
    // the member is only required). A table of rules ends with a null member.
    struct JSONrules {
        const char* member;
        const char* column;
    };

    using Value = std::variant<std::string, const char*, int, unsigned int, unsigned long, Date, float>;

    SqlFactory() = default;
    ~SqlFactory() = default;

    // Adds the column or replaces its value. A null text and an empty date
    // store SQL NULL; numbers are stored in full, however large.
    void add(const char* column, const std::string& value);
    void add(const char* column, const char* value);
    void add(const char* column, int value);
    void add(const char* column, unsigned int value);
    void add(const char* column, long value);
    void add(const char* column, unsigned long value);
    void add(const char* column, float value);
    void add(const char* column, const Date& value);

    void set(const char* column, const std::string& value) { add(column, value); }
    void set(const char* column, const char* value) { add(column, value); }
    void set(const char* column, int value) { add(column, value); }
    void set(const char* column, unsigned int value) { add(column, value); }
    void set(const char* column, unsigned long value) { add(column, value); }
    void set(const char* column, float value) { add(column, value); }
    // One set per entry, in the map's order; an entry without a value is
    // skipped.
    void set(const std::map<std::string, Value>& values);

    // An empty text becomes SQL NULL; a missing column or NULL stays.
    void setNullIfEmpty(const char* column);
    void remove(const char* column);
    // The column's text; null for a missing column and for SQL NULL alike.
    const char* find(const char* column) const;
    const char* get(const char* column) const { return find(column); }
    uint16_t size() const { return static_cast<uint16_t>(_columns.size()); }

    // New statements, prepared and bound, not executed.
    // INSERT INTO t (A, B) VALUES (:1, :2)
    std::unique_ptr<DB::Statement> getInsertStmt(DB::Connection& connection, const char* table) const;
    // UPDATE t SET A=:1, B=:2 WHERE <where> [LIMIT n]; where is the condition
    // without the word WHERE, limit 0 means none.
    std::unique_ptr<DB::Statement> getUpdateStmt(DB::Connection& connection, const char* table, const char* where,
                                 unsigned int limit) const;
    // SELECT <columns> FROM t WHERE A IS NULL AND B=:1: every column must have
    // its value. An empty factory is refused (its condition would be empty).
    std::unique_ptr<DB::Statement> getSelectStmt(DB::Connection& connection, const char* table, const char* columns) const;

    // Copies members of a JSON object into the factory by a rule table. A
    // missing or null member ends the call: its name goes to *missing and the
    // result is false (a missing member is left in the document as null).
    // Strings and integers are stored; other types throw the JSON library's
    // type error.
    static bool json2sql(nlohmann::json* document, SqlFactory* factory, JSONrules* rules, const char** missing);

private:
    void store(const char* column, std::optional<std::string> value);

    std::map<std::string, std::optional<std::string>> _columns;
};
