#pragma once
// Log lines that tell of a change ("Customer '7' successfully added."):
// written once the change is in the database, never for one rolled back.
// On a connection that runs no transaction the line is written at once;
// inside one it waits for the COMMIT of the outermost guard
// (Transaction::whenCommitted), and a rollback, a refused COMMIT or an
// exception drops it with the rows.
//
// Threads: as the connection's.

#include "libtessel/Util/Log.h"

#include <string>

namespace DB {

class Connection;

void logCommitted(Connection& conn, Log::level_t level, std::string text);
void logfCommitted(Connection& conn, Log::level_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace DB
