#pragma once
// `--db-repair accounts|customers`: rebuilds the nested-set numbering of the
// reseller contract trees or of the customer tree from their parent
// references, the remedy for what `--db-check` reports; `--db-repair
// mailboxes` brings spam scores stored out of bounds back within them.
//
// Each run reads the whole hierarchy, attaches every record to its parent,
// numbers the trees afresh, prints each tree with the changes it would make
// and writes nothing before the operator types "yes"; only the columns that
// change are updated. The customer repair also re-attaches a customer whose
// owner is gone below the owner all its contracts name, and deletes
// customers that have neither a parent nor contracts; a customer without
// parent that still has contracts blocks it (status 65): deleting it would
// take contracts along, and guessing an owner would hand them to somebody.
//
// Neither repair holds a transaction while it waits for the operator: both
// read and plan first and write what was confirmed in one short
// transaction at the end. The account repair writes a confirmed tree only
// when its rows are still as they were read (a tree the panel changed in
// the meantime is skipped and named); every confirmed write of a run
// becomes visible together.
//
// Threads: the command's one thread, one connection.

#include <cstdint>
#include <list>
#include <string>

namespace DB {
class Connection;
} // namespace DB
namespace Maintenance {
struct CommandArgs;
} // namespace Maintenance

struct AccountT {
    uint32_t id = 0;
    std::string name;
    uint32_t parentId = 0;
    uint32_t left = 0, right = 0;
    uint32_t newLeft = 0, newRight = 0;
    std::list<AccountT> children;
};

struct CustomerT {
    std::string cid;
    uint32_t id = 0;
    uint32_t level = 0, left = 0, right = 0, owner = 0;
    uint32_t newLevel = 0, newLeft = 0, newRight = 0, newOwner = 0;
    std::list<CustomerT> children;
    uint32_t accountCount = 0;
};

class DbRepair {
public:
    DbRepair() = delete;

    // The exit status of --db-repair with the words that followed it.
    static int repair(const Maintenance::CommandArgs& args);

    static int repairAccountsNestesSets(DB::Connection& conn);
    static int repairCustomerNestesSet(DB::Connection& conn);
    // `mailboxes`: spam scores stored outside the filter's bounds, each
    // brought to the nearest bound (SpamThresholds.h).
    static int repairSpamThresholds(DB::Connection& conn);
};

// Numbers a list depth first from counter; the result for a record's
// children is that record's right bound.
uint32_t rebuildAccountNestedSet(std::list<AccountT>& list, uint32_t counter);
uint32_t rebuildNestedSet(std::list<CustomerT>& list, uint32_t counter);
CustomerT* searchCustomer(std::list<CustomerT>& list, uint32_t id);
// Print a tree; true when a record in it will change.
bool dumpAccounts(const std::list<AccountT>& list, const std::string& prefix);
bool dumpCustomers(const std::list<CustomerT>& list, const std::string& prefix);
void updateAccounts(DB::Connection& conn, const std::list<AccountT>& list);
void updateCustomers(DB::Connection& conn, const std::list<CustomerT>& list);
