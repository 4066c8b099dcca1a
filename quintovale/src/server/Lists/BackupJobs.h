#pragma once
// The backup jobs a caller may follow. BackupJobs: every job of the
// contracts in the caller's permission scope and, for a caller who manages
// sub-customers (right 1, 7), of the contracts of every customer below it,
// which carry the owning customer's number. Backups: the jobs of one web
// space, or of the mailboxes or databases of one contract (optionally one
// of them by name), each row the backup job's own JSON form.
//
// The two name states differently ("queued"/"none", "ok"/"finished",
// "aborted"/"canceled"): clients of both already rely on it.

#include "server/Lists/List.h"
#include "server/Objects/Core/Permissions.h"

#include <map>

class UserInfo;

namespace Lists {

class BackupJobs : public List {
public:
    using List::List;
    ~BackupJobs() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    // The customer part applies: the caller manages sub-customers.
    bool withCustomers() const;
};

class Backups : public List {
public:
    // uriVariables: "type" ("web", "mail", "db"), "account" (a contract's
    // name) and optionally "object" (a mailbox's address or a database's
    // name). Without "type" or "account", or for a contract the caller may
    // not see (missing or another tenant's): the
    // not-found exception.
    Backups(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
            const std::map<std::string, std::string>& uriVariables);
    ~Backups() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    // Whether the contract is one the caller may know of for its backups:
    // it holds the contract, backups or the kind's right on it. Any other
    // contract answers as a missing one.
    static bool callerSees(DB::Connection& connection, const UserInfo& caller, uint64_t contractId,
                           Permissions::Pair kindRight);

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    std::string fromWhere(Binds& binds) const;

    uint8_t objectType = 0;
    uint64_t accountId = 0;
    std::string objectName;
};

} // namespace Lists
