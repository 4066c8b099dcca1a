#pragma once
// The work of one change to a hosting contract that tells several
// services: its save (the system user on the web server, the reseller's
// settings, the mailboxes' sending limit, what the agents are sent after
// the COMMIT), its removal (marked first, its objects removed service by
// service, its rows deleted once its web server confirmed), the work its
// marks leave due on the agents, and what a saved plan means for the
// contracts on it. The rows themselves are the contract's own writes
// (Objects/Accounts/AccountRows.cpp).
//
// Built for one request on the worker that serves it, with that worker's
// connection. Callers own the transaction: save and remove join it, and
// nothing reaches an agent before its outermost COMMIT (ContractSends).
// The records and services beneath reach these through the hooks that
// install() fills (Objects/Core/ContractHooks.h): Account::save, remove
// and checkPendingOperations.

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class QvcpRequest;
class UserInfo;

namespace Objects {

class ContractSends;
class Template;

class ContractChange {
public:
    explicit ContractChange(Account& contract)
        : _c(contract)
    {
    }

    // Validates and stores the contract with its LAC row and its place in
    // the reseller tree. Throws InputException with every field error.
    void save(DB::Connection& db, const UserInfo& user);
    // Marks the contract deleted; its rows go once its web server confirmed
    // the removal (handleDeletionStatus). After the COMMIT,
    // Account::throwIfRemovalFailed tells whether the removal that follows
    // the mark at once failed.
    void remove(DB::Connection& db, const UserInfo& user);

    // After a plan was edited and saved (and committed): every live contract
    // on it sends the configuration the save marked as due, and when the
    // plan's hourly mail limit changed its mailboxes' sending configuration
    // goes to its mail server's agent.
    static void templateChanged(DB::Connection& db, const Template& plan);

    // Sends what the marks of the contracts say is due to the agents of
    // their servers. With every id 0: the pending work of every server.
    static void checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId, uint64_t version,
                                       uint32_t taskId);
    // The same for the contract on its web server once the outermost
    // COMMIT of sends' transaction is done; it stands for the contract's
    // web server document, whichever of the two comes first.
    static void checkPendingAfterCommit(ContractSends& sends, uint64_t serverId, uint64_t contractId);

    // The agents' answers, run on job-queue workers. The form with a
    // server id is what the request form calls once it knows which
    // server's agent answered: only that server's contracts are touched.
    static void handleDeletionStatus(QvcpRequest& request, nlohmann::json& data);
    static void deletionStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data);

    // Bus callbacks (deletion events of a contract's objects; a created FTP
    // or web-space account). They leave the status at 0: long-lived.
    static void handleAccountObjectDeletion(nlohmann::json payload, QvMessageBus::status& status);
    static void handleFtpAccountCreated(nlohmann::json payload, QvMessageBus::status& status);
    // Their work on a given connection.
    static void accountObjectDeleted(DB::Connection& db, const nlohmann::json& payload);
    static void ftpAccountCreated(DB::Connection& db, const nlohmann::json& payload);
    // When nothing of a marked contract is left on the servers: removes its
    // domains and rows, or asks its web server to remove the web account.
    static void checkAccountObjectDeletion(DB::Connection& db, uint64_t id);

    // Fills the contract hooks (Objects/Core/ContractHooks.h); before the
    // first request is served.
    static void install();
    // The long-lived bus subscriptions that tie the deletion and creation
    // events of a contract's objects to the contract: topic 11 to the FTP
    // account handler; topics 12, 5, 10, 17, 19 and 23 to the deletion
    // check; each under a fresh id. Once per process.
    static void subscribe();

private:
    static void deleteObjectsOf(DB::Connection& db, uint64_t id, const std::string& name);
    void writeSystemUserOrResellerData(DB::Connection& db, const UserInfo& user, bool isNew,
                                       const Account::ChosenServers& chosen);

    Account& _c;
};

} // namespace Objects
