#pragma once
// What the deletion of a hosting contract asks of the objects it owns
// (mailboxes, databases, backup jobs, site-builder sites, TLS certificates,
// domains, crontabs), in the least form that the modules owning them have
// not replaced yet: the counts are real queries; a deletion that would have
// to reach an agent is not part of this build, so it reports that objects
// are left (false) and the contract stays marked deleted, never that they
// are gone. Each function names the module call it stands for; they move
// into those classes when the modules land.

#include <cstdint>

namespace DB {
class Connection;
}

namespace Objects {

class Account;
class Server;

namespace AccountObjects {

// Mailbox::countByAccount, Mailbox::deleteBy (every kind).
uint64_t countMailboxes(DB::Connection& db, uint64_t contractId);
bool deleteMailboxes(DB::Connection& db, uint64_t contractId);
// Database::countByAccount, Database::deleteByAccount.
uint64_t countDatabases(DB::Connection& db, uint64_t contractId);
bool deleteDatabases(DB::Connection& db, uint64_t contractId);
// Backup::countByAccount, Backup::deleteByAccountId.
uint64_t countBackupJobs(DB::Connection& db, uint64_t contractId);
bool deleteBackupJobs(DB::Connection& db, uint64_t contractId);
// SiteBuilderSite::countByAccount, SiteBuilderSite::deleteByAccountId.
uint64_t countSites(DB::Connection& db, uint64_t contractId);
bool deleteSites(DB::Connection& db, uint64_t contractId);
// TlsCert::countByAccount, TlsCert::deleteByAccount.
uint64_t countTlsCerts(DB::Connection& db, uint64_t contractId);
bool deleteTlsCerts(Server& server, DB::Connection& db, uint64_t contractId);
// Domain::deleteByAccount: std::runtime_error while the contract has
// domains, so that its rows are not removed from under them.
void deleteDomains(DB::Connection& db, uint64_t contractId);
// Cron::checkPendingOperations: logs at debug level; the mark stays.
void sendCrontab(Server& server, DB::Connection& db, const Account& contract);

} // namespace AccountObjects
} // namespace Objects
