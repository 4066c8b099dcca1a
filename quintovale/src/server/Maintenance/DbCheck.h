#pragma once
// `--db-check`: looks for structural damage in the panel database without
// changing it (queries only, no transaction), and `--db-check delete TABLE
// COLUMN VALUE`: which rows keep a row from being deleted.
//
// The nested sets of customers and of reseller contracts are what the list
// and permission queries of the panel trust blindly; a set that no longer
// matches its parent references shows customers to the wrong reseller, so
// the check walks each tree from its parent references and compares the
// stored bounds with what the walk counts. Findings go to standard error,
// progress and figures to standard output, each line flushed at once.
//
// Exit status: 0 all checks passed, 65 damage found, 64 an unknown or
// malformed command. A database error ends the command through the
// exception (the program's start-up turns it into 74), never as a verdict.
//
// Threads: the command's one thread, one connection.

#include <cstdint>
#include <string>
#include <unordered_set>

namespace DB {
class Connection;
} // namespace DB
namespace Maintenance {
struct CommandArgs;
} // namespace Maintenance

class DbCheck {
public:
    DbCheck() = delete;

    // The exit status of --db-check with the words that followed it.
    static int check(const Maintenance::CommandArgs& args);

    // The sub-command "delete": the words "delete", TABLE, COLUMN and
    // VALUE; isSqlite picks the catalogue queries of that database.
    static int checkDelete(DB::Connection& conn, bool isSqlite, const Maintenance::CommandArgs& args);

    // Each true when it found nothing wrong.
    static bool checkCustomerNestedSet(DB::Connection& conn);
    // The children of customer id with bounds (left, right) and level;
    // count grows by the customers found below it, met by their ids.
    static bool checkCustomerNestedSet_rec(DB::Connection& conn, uint64_t id, uint64_t left, uint64_t right,
                                           uint64_t level, uint64_t& count, std::unordered_set<uint64_t>& met);
    // Customers (other than 1) the walk did not meet.
    static bool checkOrphanedCustomers(DB::Connection& conn, std::unordered_set<uint64_t> met);

    struct Contract {
        uint64_t id = 0;
        std::string name; // "-null-" for a NULL name
        uint64_t left = 0;
        uint64_t right = 0;
    };
    static bool checkAccountNestedSet(DB::Connection& conn);
    // met holds the contracts of the parent's tree met so far: a cycle of
    // parent references is reported instead of walked forever.
    static bool checkAccountNestedSet_rec(DB::Connection& conn, const Contract& parent, uint64_t& count,
                                          std::unordered_set<uint64_t>& met);
    static bool checkInvalidMailserver(DB::Connection& conn);
    // Spam scores stored outside the filter's bounds (SpamThresholds.h).
    static bool checkSpamThresholds(DB::Connection& conn);

    // Figures only, never a finding.
    static void checkRrdCount(DB::Connection& conn);
    static void checkTableSize(DB::Connection& conn, const std::string& driverName, const std::string& dbName);
};
