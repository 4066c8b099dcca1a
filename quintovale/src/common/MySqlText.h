#pragma once
// How names and secrets from the panel are written into the MySQL/MariaDB
// statements that the agent runs as the server's administrator. Account
// statements (CREATE USER, GRANT, ALTER USER, DROP USER) take no
// placeholders for names and passwords, so these are quoted here; the
// quoting assumes backslash escapes, which the caller makes sure of for its
// session (see ensureBackslashEscapes in DatabaseHandler.cpp).

#include <string>

namespace mysqltext {

// 'text' with every backslash doubled and every single quote escaped.
std::string literal(const std::string& text);
// `name` with every backtick doubled.
std::string identifier(const std::string& name);
// A database name as a privilege row holds it (the column `Db` of
// mysql.db): backslash, single quote, "%" and "_" preceded by a backslash.
std::string grantPattern(const std::string& name);
// The database of a privilege statement: its wildcard characters "%" and
// "_" taken literally, so that a grant on "a_b" does not also cover "axb".
std::string databasePattern(const std::string& name);
// 'user'@'host'.
std::string account(const std::string& user, const std::string& host);

// Refuses (std::runtime_error "Invalid <what>") an empty value, one that
// begins with "-" (a client program would read it as an option), and one
// that holds a NUL byte or a line break (it would end the statement text or
// a line of an option file early).
void checkName(const char* what, const std::string& value);
// The same for a password or hash: empty is allowed, "-" too.
void checkSecret(const char* what, const std::string& value);

// The server's own schemas: no customer command may create, grant or drop
// them.
bool isSystemSchema(const std::string& name);
// The server's own accounts, which a customer login must never be.
bool isSystemLogin(const std::string& login);

} // namespace mysqltext
