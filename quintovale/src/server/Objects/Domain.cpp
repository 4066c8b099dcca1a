#include "server/Objects/Domain.h"

#include "server/Objects/NotInBuild.h"

#include "libtessel/DB/DB.h"

#include <memory>
#include <string>

namespace Objects {

void Domain::deleteByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT COUNT(*) AS DCOUNT FROM DOMAINS WHERE D_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (row && row->uint64("DCOUNT") != 0)
        notInBuild("Removing the domains of account " + std::to_string(contractId));
}

} // namespace Objects
