// Removing a zone with its hosts (each host takes its certificate along
// unless it is kept or another host uses it).

#include "server/Objects/Changes/ZoneChange.h"

#include "server/Objects/Changes/HostChange.h"

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <string>
#include <vector>

namespace Objects {

namespace {

constexpr DbLog::Event kZoneDeleted = LogEvents::ZONE_DELETED;

} // namespace

void ZoneChange::remove(DB::Connection& db, UserInfo& user, uint8_t mailAction, bool keepCerts)
{
    Domain& z = _zone;
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    // Also for a zone without hosts; without a template the journal goes
    // to every name server.
    HostChange::sendHostsRemoved(ContractSends::of(tx, db), db, z.getAccount(db), true, z._templateId);
    {
        // Collected first: each host's removal runs statements of its own.
        std::vector<uint64_t> hosts;
        {
            auto s = db.prepare("SELECT SD_ID FROM DOMAINS, SUBDOMAINS WHERE D_ID=:1 AND D_ID=SD_DOMAINID AND "
                                "SD_INTERNAL=0 ORDER BY SD_HOST DESC");
            s->bindUInt64(&z._id);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                hosts.push_back(row->uint64("SD_ID"));
        }
        for (uint64_t id : hosts) {
            Subdomain host(db, z, id, user.getLanguage());
            HostChange(host).remove(db, user, static_cast<Subdomain::MailAction>(mailAction), keepCerts, false);
        }
    }
    if (z._templateId != 0)
        DnsLog::domainDelete(db, static_cast<unsigned long>(z._id));
    z.deleteRow(db);
    DbLog::log(db, user, kZoneDeleted, DbLog::LEVEL_INFO, "Domain deleted", z._domain);
    tx.commit();
}

} // namespace Objects
