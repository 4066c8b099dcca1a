#pragma once
// Brings the panel database to the schema of this build at start.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
class Driver;
} // namespace DB

class UpgradeDb {
public:
    // An empty database gets the current schema. A database with tables
    // carries its schema revision (settings row "dbschema", seven digits)
    // and its patch level (row "dbschema_v3", five digits, made as "0" when
    // missing); each patch newer than the level runs in a transaction of its
    // own that writes its level last. A revision that is missing, too old
    // or of an incompatible schema is refused with std::runtime_error
    // before anything is changed; a patch that fails leaves the level of
    // the one before it, logs why and throws on.
    static void upgrade(DB::Driver& driver, DB::Connection& connection);

    // The patch level of this build's schema (the schema file writes it,
    // at revision 0219031).
    static uint32_t currentPatchLevel();

    // Moves the former built-in site-builder licences and sites into
    // extension configurations and site configurations, at every start
    // after upgrade: each run does only the work still open (licences
    // without a configuration of their migration name, contracts without a
    // configuration id, sites still on the placeholder configuration 1),
    // logs what it cannot move and goes on. A database without the former
    // tables has nothing to move. Throws what the database throws.
    static void migrateSiteProConfig(DB::Driver& driver, DB::Connection& connection);
};
