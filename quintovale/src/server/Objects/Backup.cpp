/*
 * Counts the BACKUPJOBS rows of a contract in whatever state they are, and lets that count alone
 * decide the answer to a deletion request; no row is changed here.
 */
#include "server/Objects/Backup.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

uint64_t Backup::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT COUNT(*) AS BACKUPCOUNT FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("BACKUPCOUNT") : 0;
}

bool Backup::deleteByAccountId(DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "backup jobs", contractId);
}

} // namespace Objects
