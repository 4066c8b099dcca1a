// Removing a zone with its hosts (each host takes its certificate along
// unless it is kept or another host uses it), and the operations over all zones of a contract or a mail service: what
// depends on a zone, its hosts, the contract's deletion and the default SPF
// records.

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Accounts/ContractSends.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Objects {

namespace {

constexpr DbLog::Event kZoneDeleted = LogEvents::ZONE_DELETED;
constexpr uint32_t kTxt = 16;

} // namespace

void Domain::remove(DB::Connection& db, UserInfo& user, uint8_t mailAction, bool keepCerts)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    // Also for a zone without hosts; without a template the journal goes
    // to every name server.
    ContractSends::of(tx, db).hostsRemoved(db, getAccount(db), true, _templateId);
    {
        // Collected first: each host's removal runs statements of its own.
        std::vector<uint64_t> hosts;
        {
            auto s = db.prepare("SELECT SD_ID FROM DOMAINS, SUBDOMAINS WHERE D_ID=:1 AND D_ID=SD_DOMAINID AND "
                                "SD_INTERNAL=0 ORDER BY SD_HOST DESC");
            s->bindUInt64(&_id);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                hosts.push_back(row->uint64("SD_ID"));
        }
        for (uint64_t id : hosts) {
            Subdomain host(db, *this, id, user.getLanguage());
            host.remove(db, user, static_cast<Subdomain::MailAction>(mailAction), keepCerts, false);
        }
    }
    if (_templateId != 0)
        DnsLog::domainDelete(db, static_cast<unsigned long>(_id));
    {
        auto s = db.prepare("DELETE FROM DOMAINS WHERE D_ID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    DbLog::log(db, user, kZoneDeleted, DbLog::LEVEL_INFO, "Domain deleted", _domain);
    tx.commit();
}

bool Domain::deleteByAccount(DB::Connection& db, uint64_t accountId)
{
    std::vector<std::pair<uint64_t, bool>> zones;
    {
        auto s = db.prepare("SELECT D_ID, D_DNSSETID FROM DOMAINS WHERE D_CONTRACTID=:1");
        s->bindUInt64(&accountId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            zones.emplace_back(row->uint64("D_ID"), !row->isNull("D_DNSSETID") && row->uint64("D_DNSSETID") != 0);
    }
    // Every served zone's deletion is journalled before anything goes: a
    // journal that fails leaves the contract's zones as they were.
    bool journalled = false;
    for (const auto& [zone, served] : zones)
        if (served && DnsLog::domainDelete(db, static_cast<unsigned long>(zone)))
            journalled = true;
    // The contract's own deletion does not remove its zones' rows: left
    // behind, an enabled one would keep its name taken for good.
    for (const auto& [zone, served] : zones) {
        (void)served;
        Subdomain::deleteByDomain(db, zone);
        auto s = db.prepare("DELETE FROM DOMAINS WHERE D_ID=:1");
        uint64_t id = zone;
        s->bindUInt64(&id);
        s->execute();
    }
    return journalled;
}

uint64_t Domain::countByAccount(DB::Connection& db, uint64_t accountId)
{
    auto s = db.prepare("SELECT COUNT(*) AS DOMCOUNT FROM DOMAINS WHERE D_CONTRACTID=:1");
    s->bindUInt64(&accountId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("DOMCOUNT"))
        throw std::runtime_error("No result for count domain by account");
    return row->uint64("DOMCOUNT");
}

nlohmann::json Domain::getUsage(DB::Connection& db) const
{
    nlohmann::json usage = nlohmann::json::object();
    {
        uint64_t id = _id;
        auto s = db.prepare("SELECT COUNT(MB_ID) AS MBCOUNT FROM SUBDOMAINS, MAILBOXES WHERE SD_DOMAINID=:1 AND "
                            "SD_ID=MB_SUBDOMAINID AND MB_TYPE=1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        usage["mailboxes"] = row && !row->isNull("MBCOUNT") ? row->uint64("MBCOUNT") : 0;
    }
    {
        // The certificates of the zone's hosts that no host of another zone
        // uses: what goes with the zone's hosts.
        uint64_t id = _id;
        auto s = db.prepare("SELECT COUNT(DISTINCT SD_SSL_CERTID) AS TLSCOUNT FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND "
                            "SD_SSL_CERTID IS NOT NULL AND SD_SSL_CERTID NOT IN (SELECT OTHER.SD_SSL_CERTID FROM "
                            "SUBDOMAINS OTHER WHERE OTHER.SD_DOMAINID <> :1 AND OTHER.SD_SSL_CERTID IS NOT NULL)");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        usage["tlsExclusive"] = row && !row->isNull("TLSCOUNT") ? row->uint64("TLSCOUNT") : 0;
    }
    return usage;
}

std::vector<std::unique_ptr<Subdomain>> Domain::getSubdomains(DB::Connection& db) const
{
    // The hosts' own load query: a host without a runtime of its own shows
    // the default PHP runtime of the contract's web server.
    uint64_t id = _id;
    std::vector<std::unique_ptr<Subdomain>> hosts;
    auto s = db.prepare(
        (Subdomain::loadQuery(true) + " WHERE SD_DOMAINID=:1 AND SD_INTERNAL=0 ORDER BY SD_HOST_IDN, SD_ID").c_str());
    s->bindUInt64(&id);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        hosts.push_back(std::make_unique<Subdomain>(db, *this, row, language));
    return hosts;
}

void Domain::updateDefaultSpf(DB::Connection& db, const SmtpServer& smtpServer)
{
    struct Host {
        uint64_t id;
        std::string name;
    };
    std::vector<Host> hosts;
    {
        uint64_t service = smtpServer.getId();
        auto s =
            db.prepare("SELECT D_NAME, SD_ID, SD_HOST FROM DOMAINS, SUBDOMAINS LEFT JOIN DOMAINDATA ON "
                       "(SD_DOMAINID=DD_DOMAINID AND SD_HOST=DD_HOST AND DD_TYPE=16 AND DD_DATA1 LIKE 'v=spf1 %') "
                       "WHERE SD_MAILSERVERID=:1 AND SD_DOMAINID=D_ID AND D_DNSSETID IS NOT NULL AND D_DNSSETID <> 0 "
                       "AND DD_ID IS NULL");
        s->bindUInt64(&service);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const std::string zone = row->isNull("D_NAME") ? std::string() : row->string("D_NAME");
            const std::string host = row->isNull("SD_HOST") ? std::string() : row->string("SD_HOST");
            hosts.push_back({row->uint64("SD_ID"), host.empty() ? zone : host + "." + zone});
        }
    }
    for (const Host& host : hosts) {
        Log::logf(Log::INFO, 0, nullptr, 0, "- updating default SPF record for '%s'", host.name.c_str());
        DnsLog::subdomainUpdate(db, host.id, kTxt);
    }
}

} // namespace Objects
