/*
 * Counts the rows a hosting contract still owns and tells the caller whether a kind of object is
 * used up. The deletions that answer bool run their count afresh and hand it to nothingLeft, which
 * says true at zero and otherwise logs the number and says false. Domains are handled more
 * strictly: a remaining one raises an exception, which stops the caller instead of making it wait.
 * No row is changed and no state is kept here, so the calls may be repeated.
 */
#include "server/Objects/AccountObjects.h"

#include "server/Objects/Account.h"
#include "server/Objects/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace Objects::AccountObjects {

namespace {

// The query must have the single placeholder :1 for the contract and its count in the first
// column, which is read by position, so the alias in the text does not matter. No row reads as 0.
uint64_t count(DB::Connection& db, const char* sql, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(db.prepare(sql));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64(static_cast<unsigned short>(0)) : 0;
}

// True when nothing is left; otherwise the objects stay and the caller
// waits, as it would for an agent that has not answered yet.
bool nothingLeft(uint64_t left, const char* what, uint64_t contractId)
{
    if (left == 0)
        return true;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "%lu %s of account %lu wait: deleting them is not part of this build",
              static_cast<unsigned long>(left), what, static_cast<unsigned long>(contractId));
    return false;
}

} // namespace

uint64_t countMailboxes(DB::Connection& db, uint64_t contractId)
{
    return count(db, "SELECT COUNT(*) AS MBCOUNT FROM MAILBOXES WHERE MB_CONTRACTID=:1", contractId);
}

bool deleteMailboxes(DB::Connection& db, uint64_t contractId)
{
    return nothingLeft(countMailboxes(db, contractId), "mailboxes", contractId);
}

uint64_t countDatabases(DB::Connection& db, uint64_t contractId)
{
    return count(db, "SELECT COUNT(*) AS DBCOUNT FROM DBS WHERE DB_CONTRACTID=:1", contractId);
}

bool deleteDatabases(DB::Connection& db, uint64_t contractId)
{
    return nothingLeft(countDatabases(db, contractId), "databases", contractId);
}

uint64_t countBackupJobs(DB::Connection& db, uint64_t contractId)
{
    return count(db, "SELECT COUNT(*) AS BACKUPCOUNT FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1", contractId);
}

bool deleteBackupJobs(DB::Connection& db, uint64_t contractId)
{
    return nothingLeft(countBackupJobs(db, contractId), "backup jobs", contractId);
}

uint64_t countSites(DB::Connection& db, uint64_t contractId)
{
    return count(db, "SELECT COUNT(*) AS SITECOUNT FROM SBSITES WHERE SBS_CONTRACTID=:1", contractId);
}

bool deleteSites(DB::Connection& db, uint64_t contractId)
{
    return nothingLeft(countSites(db, contractId), "site-builder sites", contractId);
}

// A certificate has no contract column in this query, so it is reached through the subdomains that
// use it. DISTINCT counts one certificate shared by three subdomains once; one that no subdomain
// uses is not counted.
uint64_t countTlsCerts(DB::Connection& db, uint64_t contractId)
{
    return count(db,
                 "SELECT COUNT(DISTINCT SSL_ID) AS SSLCOUNT FROM SSLCERTS, SUBDOMAINS, DOMAINS WHERE "
                 "SSL_ID=SUBDOMAINS.SD_SSL_CERTID AND SD_DOMAINID=DOMAINS.D_ID AND D_CONTRACTID=:1",
                 contractId);
}

bool deleteTlsCerts(Server&, DB::Connection& db, uint64_t contractId)
{
    return nothingLeft(countTlsCerts(db, contractId), "TLS certificates", contractId);
}

void deleteDomains(DB::Connection& db, uint64_t contractId)
{
    if (count(db, "SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=:1", contractId) != 0)
        throw std::runtime_error("Removing the domains of account " + std::to_string(contractId) +
                                 " is not part of this build");
}

void sendCrontab(Server& server, DB::Connection&, const Account& contract)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Crontab of account %.64s for server %lu waits: cron jobs are not part of this build",
              contract.getName().c_str(), static_cast<unsigned long>(server.getId()));
}

} // namespace Objects::AccountObjects
