#pragma once
// A mark of the last commit to a connection's database, read without a
// lock or a statement: what a caller keeps made from the rows as they were
// at one mark still holds while the same open connection reads the same
// mark again, whichever connection or process commits. Only SQLite in WAL
// mode has one (its wal-index header, see the driver); elsewhere there is
// none, and the caller asks the database as before.
//
// Threads: the thread that holds the connection.

#include <array>
#include <cstdint>
#include <optional>

namespace DB {

class Connection;

using ChangeMark = std::array<uint32_t, 12>;

// Null where the driver cannot tell now (no WAL, a header being written
// while it was read, a closed connection).
std::optional<ChangeMark> changeMark(const Connection& conn);

} // namespace DB
