#include "server/Objects/Web/SiteBuilderSite.h"

#include "server/Objects/NotInBuild.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

uint64_t SiteBuilderSite::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    auto s = conn.prepare("SELECT COUNT(*) AS SITECOUNT FROM SBSITES WHERE SBS_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("SITECOUNT") : 0;
}

bool SiteBuilderSite::deleteByAccountId(DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "site-builder sites", contractId);
}

} // namespace Objects
