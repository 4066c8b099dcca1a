#pragma once
// Pieces of the MySQL driver that need no client library: option parsing,
// the client version check, the choice of the server socket, decimal texts
// and string literals. Compiled into the driver module and into its tests.

#include "libtessel/DB/db.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvmysql {

constexpr unsigned long kClientVersion = 100808;
constexpr unsigned long kClientVersionSpread = 1000;

struct ConnectOptions {
    std::string authPlugin;
    std::string charset;   // empty: not given
    std::string collation; // empty: not given
    std::string socket;    // empty: not given
    unsigned port = 0;
    bool noSecureAuth = false;
    bool strictMode = false;
    bool tls = false;
    bool tlsVerify = false;
    // A pool's reader ("read-only"): the session's transactions are read
    // only, so that a write on it fails as on SQLite's readers.
    bool readOnly = false;
    // Seconds a read from or a write to the server may take ("read-timeout=";
    // 0: no bound): a server that stopped answering is given up, so that a
    // request does not wait for it. Lock waits end before it (the session's
    // innodb_lock_wait_timeout and lock_wait_timeout are kept below it).
    unsigned ioTimeout = 10;
};

// Parses the comma-separated connect options; false with the error text.
bool parseOptions(const char* options, ConnectOptions& out, std::string& error);

// False with the error text when the client library's version is outside
// the accepted range.
bool checkClientVersion(unsigned long version, std::string& error);

// The first candidate that exists and belongs to root or to the database
// server's user; empty when none does. A socket of anybody else could be a
// listener that catches the password.
std::string chooseSocket(const std::vector<std::string>& candidates, uid_t serverUid);
// The user id of the database server's account ("mysql"), or root's when
// there is none.
uid_t serverUid();

// Reads a decimal text ("-12.345") as value times ten to the scale; a scale
// of -1 takes the scale from the text. rc is -1 for text that is no number.
DB_DECIMAL parseDecimal(const char* text, int scale, int* rc);
// The decimal as text for the server ("-0.50" for -50 with scale 2).
std::string formatDecimal(const DB_DECIMAL& value);

// Appends a string literal for the server: single quotes, a quote doubled
// and a backslash doubled, so that the bytes stored equal the literal's.
void appendLiteral(std::string& out, const char* text);

} // namespace qvmysql
