#pragma once

#include <exception>
#include <string>

namespace DB {

// Thrown nested (std::throw_with_nested) by the database classes, so that a
// handler for DB::DBException& catches it. Either text may be absent.
class DBException : public std::exception {
public:
    DBException(const char* msg, const char* sql)
        : _hasMsg(msg != nullptr), _hasSql(sql != nullptr), _msg(msg ? msg : ""), _sql(sql ? sql : "")
    {
    }
    DBException(const std::string& msg, const std::string& sql) : _hasMsg(true), _hasSql(true), _msg(msg), _sql(sql) {}

    const char* what() const noexcept override { return _hasMsg ? _msg.c_str() : nullptr; }
    const char* sql() const noexcept { return _hasSql ? _sql.c_str() : nullptr; }

private:
    bool _hasMsg;
    bool _hasSql;
    std::string _msg;
    std::string _sql;
};

} // namespace DB
