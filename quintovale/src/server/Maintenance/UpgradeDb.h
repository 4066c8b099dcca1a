#pragma once
// Brings the panel database to the schema of this build at start.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Driver;
} // namespace DB

class UpgradeDb {
public:
    // What three early patches and one step do through the objects that own
    // the rows
    // (the objects lie above the schema's floor); each may throw.
    struct Repairs {
        // The id of the host (SUBDOMAINS) that a mail domain names among the
        // customer's zones, enabled or not; throws when there is none.
        std::function<uint64_t(DB::Connection&, uint32_t customer, const std::string& mailDomain)> mailDomainHost;
        // Publishes again the DKIM records of the hosts (zone id, host id)
        // that the managed server's mail service signs for; a failure to
        // load the server or its mail service throws, and the ids of hosts
        // that failed on their own come back.
        std::function<std::vector<uint64_t>(DB::Connection&, uint64_t serverId,
            const std::vector<std::pair<uint64_t, uint64_t>>& hosts)>
            dkimRecords;
        // Moves the cron jobs' mail addresses to the contracts' settings.
        std::function<void(DB::Connection&)> cronMail;
        // Undoes an earlier, faulty copy of the certificate accounts from
        // the ACME accounts, so that the next load copies them again.
        std::function<void(DB::Connection&)> tlsAccountReset;
    };

    // An empty database gets the current schema. A database with tables
    // carries its schema revision (settings row "dbschema", seven digits)
    // and its patch level (row "dbschema_v3", five digits, made as "0" when
    // missing); each upgrade step of the 2.x chain newer than the revision,
    // then each patch newer than the level, runs in a transaction of its
    // own that writes its number last. A revision that is missing, too old
    // (up to 0214009) or of an incompatible schema is refused with
    // std::runtime_error before anything is changed;
    // a step or patch that fails is rolled back, leaves the number of the
    // one before it, logs why and throws on.
    static void upgrade(DB::Driver& driver, DB::Connection& connection, const Repairs& repairs = {});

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

// Switch the enforcement of foreign keys off and on again on the
// connection, by the database's own statement (SQLite and MySQL/MariaDB;
// nothing for another driver). Outside a transaction only: the upgrade
// steps that drop and make again a table that others refer to call them
// around their transaction.
void disableForeignKeys(DB::Driver& driver, DB::Connection& connection);
void enableForeignKeys(DB::Driver& driver, DB::Connection& connection);
