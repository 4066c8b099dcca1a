/*
 * Turns names and secrets into pieces of SQL text and tests them against fixed rules, working on
 * strings alone. Quoting and checking are separate steps: the quoting functions accept line breaks
 * and NUL bytes unchanged, so a caller that must exclude them runs the checks first.
 */
#include "common/MySqlText.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mysqltext {

namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter matters because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool hasBreak(const std::string& value)
{
    // The explicit length 3 keeps the leading NUL in the search set; without it the string would
    // end there and be empty.
    return value.find_first_of(std::string("\0\n\r", 3)) != std::string::npos;
}

} // namespace

std::string literal(const std::string& text)
{
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::string identifier(const std::string& name)
{
    std::string out = "`";
    for (char c : name) {
        if (c == '`')
            out += '`';
        out += c;
    }
    return out + "`";
}

std::string grantPattern(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '\'' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    return out;
}

std::string databasePattern(const std::string& name)
{
    // The pattern is escaped first, then quoted: a_b becomes a\_b and then `a\_b`, since
    // identifier leaves backslashes alone.
    return identifier(grantPattern(name));
}

std::string account(const std::string& user, const std::string& host)
{
    return literal(user) + "@" + literal(host);
}

void checkName(const char* what, const std::string& value)
{
    if (value.empty() || value[0] == '-' || hasBreak(value))
        throw std::runtime_error(std::string("Invalid ") + what);
}

void checkSecret(const char* what, const std::string& value)
{
    if (hasBreak(value))
        throw std::runtime_error(std::string("Invalid ") + what);
}

bool isSystemSchema(const std::string& name)
{
    // Compared in lower case, so "MySQL" is recognised as well.
    const std::string n = lower(name);
    return n == "mysql" || n == "information_schema" || n == "performance_schema" || n == "sys";
}

bool isSystemLogin(const std::string& login)
{
    const std::string n = lower(login);
    return n == "root" || n == "mariadb.sys" || n == "mysql.sys" || n == "mysql.session" ||
           n == "mysql.infoschema" || n == "debian-sys-maint" || n == "public";
}

} // namespace mysqltext
