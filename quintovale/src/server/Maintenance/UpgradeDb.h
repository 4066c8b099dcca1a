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

    // One-time move of the former built-in site-builder settings into
    // extension configurations. Site-builder settings are not part of this
    // build, and a database of this build's schema holds none of the
    // former kind: there is nothing to move.
    static void migrateSiteProConfig(DB::Connection& connection);
};
