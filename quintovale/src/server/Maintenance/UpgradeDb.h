#pragma once
// Brings the panel database to the schema of this build at start.

namespace DB {
class Connection;
class Driver;
} // namespace DB

class UpgradeDb {
public:
    // An empty database gets the current schema. Upgrading the tables of an
    // older schema is not part of this build: any other database is left
    // as it is.
    static void upgrade(DB::Driver& driver, DB::Connection& connection);
};
