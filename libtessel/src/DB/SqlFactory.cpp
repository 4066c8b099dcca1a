/*
 * Collects column values as optional texts and builds INSERT, UPDATE and SELECT statements from
 * them. The add overloads turn their argument into text, or into nullopt for SQL NULL, and store
 * it in _columns. Each builder walks _columns, numbers the placeholders from :1 and gathers
 * pointers to the values in the same order, which prepareAndBind then binds. Values reach the
 * database only as parameters, while table names, column names and conditions enter the SQL text
 * verbatim.
 */
#include "libtessel/DB/SqlFactory.h"

#include "libtessel/DB/DB.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

// Checks before the pointer becomes a std::string, which must not be built from null; what names
// the absent argument in the exception.
const char* requireName(const char* name, const char* what)
{
    if (!name)
        throw std::invalid_argument(std::string("SqlFactory: no ") + what);
    return name;
}

// "%f" needs as many digits as the value has before the point: 1e38 as a
// float gives 46 characters, so the text is sized to fit.
std::string formatFloat(float value)
{
    int len = snprintf(nullptr, 0, "%f", static_cast<double>(value));
    std::string text(static_cast<size_t>(len), '\0');
    // The size includes the terminator, which falls on the string's own: 1.5 gives len 8 and
    // "1.500000".
    snprintf(text.data(), text.size() + 1, "%f", static_cast<double>(value));
    return text;
}

// The order of values must match the placeholder numbers in sql. An empty optional is passed as a
// null pointer and an empty string as a pointer to "", so the two stay distinct.
std::unique_ptr<DB::Statement> prepareAndBind(DB::Connection& connection, const std::string& sql,
                                              const std::vector<const std::optional<std::string>*>& values)
{
    auto stmt = connection.prepare(sql.c_str());
    for (const std::optional<std::string>* v : values)
        stmt->bindString(*v ? (*v)->c_str() : nullptr);
    return stmt;
}

} // namespace

// Storing a column again replaces its value, so a column appears at most once in a statement.
void SqlFactory::store(const char* column, std::optional<std::string> value)
{
    _columns[requireName(column, "column name")] = std::move(value);
}

void SqlFactory::add(const char* column, const std::string& value)
{
    store(column, value);
}

void SqlFactory::add(const char* column, const char* value)
{
    store(column, value ? std::optional<std::string>(value) : std::nullopt);
}

void SqlFactory::add(const char* column, int value)
{
    store(column, std::to_string(value));
}

void SqlFactory::add(const char* column, unsigned int value)
{
    store(column, std::to_string(value));
}

void SqlFactory::add(const char* column, long value)
{
    store(column, std::to_string(value));
}

void SqlFactory::add(const char* column, unsigned long value)
{
    store(column, std::to_string(value));
}

// Six decimals are kept, so 0.0000001 is stored as "0.000000".
void SqlFactory::add(const char* column, float value)
{
    store(column, formatFloat(value));
}

void SqlFactory::add(const char* column, const Date& value)
{
    if (value.empty())
        store(column, std::nullopt);
    else
        store(column, value.format(Date::FMT_SQL));
}

void SqlFactory::set(const std::map<std::string, Value>& values)
{
    for (const auto& [column, value] : values) {
        // std::visit would throw on such a variant; the column is skipped and keeps whatever it
        // held before.
        if (value.valueless_by_exception())
            continue;
        std::visit([this, &column](const auto& v) { add(column.c_str(), v); }, value);
    }
}

// Changes only a column that is present with an empty text; an absent column is not added as NULL.
void SqlFactory::setNullIfEmpty(const char* column)
{
    auto it = _columns.find(requireName(column, "column name"));
    if (it != _columns.end() && it->second && it->second->empty())
        it->second.reset();
}

void SqlFactory::remove(const char* column)
{
    _columns.erase(requireName(column, "column name"));
}

// Returns null both for an absent column and for one set to NULL. The pointer leads into the
// stored string, so it must not be used after that column is changed or removed.
const char* SqlFactory::find(const char* column) const
{
    auto it = _columns.find(requireName(column, "column name"));
    if (it == _columns.end() || !it->second)
        return nullptr;
    return it->second->c_str();
}

// Columns set to NULL get a placeholder too: a = "1" and b = NULL give "(a, b) VALUES (:1, :2)".
std::unique_ptr<DB::Statement> SqlFactory::getInsertStmt(DB::Connection& connection, const char* table) const
{
    std::string sql = "INSERT INTO ";
    sql += requireName(table, "table name");
    std::string placeholders;
    std::vector<const std::optional<std::string>*> values;
    values.reserve(_columns.size());
    sql += " (";
    for (const auto& [column, value] : _columns) {
        if (!values.empty()) {
            sql += ", ";
            placeholders += ", ";
        }
        values.push_back(&value);
        sql += column;
        placeholders.append(":").append(std::to_string(values.size()));
    }
    sql.append(") VALUES (").append(placeholders).append(")");
    return prepareAndBind(connection, sql, values);
}

// Only the SET values are bound here. With two columns, a parameter in where therefore has to
// start at :3, and its value is left to the caller. A limit of 0 means no LIMIT clause.
std::unique_ptr<DB::Statement> SqlFactory::getUpdateStmt(DB::Connection& connection, const char* table, const char* where,
                                         unsigned int limit) const
{
    std::string sql = "UPDATE ";
    sql += requireName(table, "table name");
    sql += " SET ";
    std::vector<const std::optional<std::string>*> values;
    values.reserve(_columns.size());
    for (const auto& [column, value] : _columns) {
        if (!values.empty())
            sql += ", ";
        values.push_back(&value);
        sql.append(column).append("=:").append(std::to_string(values.size()));
    }
    sql += " WHERE ";
    sql += requireName(where, "condition");
    if (limit != 0)
        sql.append(" LIMIT ").append(std::to_string(limit));
    return prepareAndBind(connection, sql, values);
}

std::unique_ptr<DB::Statement> SqlFactory::getSelectStmt(DB::Connection& connection, const char* table, const char* columns) const
{
    // Without a column the condition would be empty: the statement would not
    // parse, and a duplicate check that dropped the WHERE would match every
    // row.
    if (_columns.empty())
        throw DB::DBException("No column to compare in SELECT", nullptr);
    std::string sql = "SELECT ";
    sql += requireName(columns, "column list");
    sql += " FROM ";
    sql += requireName(table, "table name");
    sql += " WHERE ";
    std::vector<const std::optional<std::string>*> values;
    // values cannot tell whether a condition came before, as it can in the other builders, because
    // a NULL column adds nothing to it.
    bool first = true;
    for (const auto& [column, value] : _columns) {
        if (!first)
            sql += " AND ";
        first = false;
        sql += column;
        // In SQL a comparison with NULL is not true even for NULL, so such a column needs IS NULL
        // and uses up no number: a = NULL and b = "x" give "a IS NULL AND b=:1".
        if (value) {
            values.push_back(&value);
            sql.append("=:").append(std::to_string(values.size()));
        } else {
            sql += " IS NULL";
        }
    }
    return prepareAndBind(connection, sql, values);
}

// Walks rules up to the entry whose member is null, so the table must end with one. On false or an
// exception, columns added by earlier rules stay in the factory.
bool SqlFactory::json2sql(nlohmann::json* document, SqlFactory* factory, JSONrules* rules, const char** missing)
{
    for (JSONrules* rule = rules; rule && rule->member; rule++) {
        // On a mutable object, operator[] inserts null for an absent key, so absent and null
        // members are refused alike, and the document may gain a member.
        nlohmann::json& value = (*document)[rule->member];
        if (value.is_null()) {
            if (missing)
                *missing = rule->member;
            return false;
        }
        // A rule without a column only demands that the member is present.
        if (!rule->column)
            continue;
        if (value.is_string()) {
            factory->add(rule->column, value.get_ref<const std::string&>());
        } else if (value.is_number_integer() && !value.is_number_unsigned()) {
            // Full 64 bits: an id or a size beyond 2^31 must not wrap.
            factory->add(rule->column, value.get<long>());
        } else if (value.is_number_unsigned()) {
            // The library counts unsigned numbers as integers too, hence the exclusion above.
            // Parsed text yields unsigned for 5 and signed for -5, and values above the signed
            // range keep their full size here.
            factory->add(rule->column, value.get<unsigned long>());
        } else {
            // The library's own type error ("type must be string, but is ...").
            (void)value.get<std::string>();
        }
    }
    return true;
}
