#pragma once
// Brings the panel database to the schema of this build at start.

#include <string>

namespace DB {
class Connection;
class Driver;
} // namespace DB

class UpgradeDb {
public:
    // An empty database gets the current schema. A database with tables
    // must already be at this build's schema version (settings row
    // "dbschema"): upgrading the tables of another version is not part of
    // this build, so any other version, or none, is refused with
    // std::runtime_error naming the reason, before anything is changed.
    static void upgrade(DB::Driver& driver, DB::Connection& connection);

    // The schema version that the built-in schema file writes.
    static std::string currentVersion();

    // Moves the former built-in site-builder licences and sites into
    // extension configurations and site configurations, at every start
    // after upgrade: each run does only the work still open (licences
    // without a configuration of their migration name, contracts without a
    // configuration id, sites still on the placeholder configuration 1),
    // logs what it cannot move and goes on. A database without the former
    // tables has nothing to move. Throws what the database throws.
    static void migrateSiteProConfig(DB::Driver& driver, DB::Connection& connection);
};
