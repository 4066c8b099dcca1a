#include "server/Objects/Dns/DnsTemplate.h"

#include "server/Objects/NotInBuild.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

std::vector<DnsTemplate> DnsTemplate::getBySrv(DB::Connection& conn, const Server& server, const std::string&)
{
    std::unique_ptr<DB::Statement> st(conn.prepare(
        "SELECT DISTINCT DT_ID FROM DNSTEMPLATES, NAMESERVERS WHERE NS_SERVERID=:1 AND (DT_PRISRV=NS_ID OR "
        "DT_SEC1SRV=NS_ID OR DT_SEC2SRV=NS_ID OR DT_SEC3SRV=NS_ID OR DT_SEC4SRV=NS_ID) ORDER BY DT_ID"));
    uint64_t id = server.getId();
    st->bindUInt64(&id);
    st->execute();
    std::vector<DnsTemplate> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row->uint64("DT_ID"));
    return out;
}

void DnsTemplate::removeServer(DB::Connection&, const DnsServer&)
{
    notInBuild("DnsTemplate::removeServer");
}

void DnsTemplate::save(DB::Connection&, const UserInfo&)
{
    notInBuild("DnsTemplate::save");
}

} // namespace Objects
