/*
 * Counts the distinct certificates linked to a contract through its subdomains and domains, and
 * answers the contract's certificate deletion from that count, without removing a row itself.
 */
#include "server/Objects/TlsCert.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

uint64_t TlsCert::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    // A certificate used by three of the contract's subdomains gives three joined rows; DISTINCT
    // counts it once.
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT COUNT(DISTINCT SSL_ID) AS SSLCOUNT FROM SSLCERTS, SUBDOMAINS, DOMAINS WHERE "
                     "SSL_ID=SUBDOMAINS.SD_SSL_CERTID AND SD_DOMAINID=DOMAINS.D_ID AND D_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("SSLCOUNT") : 0;
}

bool TlsCert::deleteByAccount(Server&, DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "TLS certificates", contractId);
}

} // namespace Objects
