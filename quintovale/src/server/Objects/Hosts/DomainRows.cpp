// A zone's own rows: its insert, update and deletion, its stored keys, the
// template a name resolves to, and the operations over all zones of a
// contract or a mail service (the contract's deletion, the default SPF
// records). What one change does around them is Objects/Changes/.

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnssecKey.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Objects {

namespace {

constexpr uint32_t kTxt = 16;

} // namespace

void Domain::insertRow(DB::Connection& db, Columns& columns, uint64_t contractId)
{
    columns["D_TYPE"] = static_cast<unsigned int>(_external ? 1 : 0);
    columns["D_CONTRACTID"] = static_cast<unsigned long>(contractId);
    columns["D_NAME"] = _punycode;
    columns["D_ENABLED"] = 1u;
    _id = addRecord(db, "DOMAINS", columns, true, false);
    _contractId = contractId;
}

void Domain::updateRow(DB::Connection& db, const Columns& columns)
{
    updateRecord(db, "DOMAINS", "D_ID", _id, columns, false);
}

void Domain::deleteRow(DB::Connection& db)
{
    auto s = db.prepare("DELETE FROM DOMAINS WHERE D_ID=:1");
    s->bindUInt64(&_id);
    s->execute();
}

void Domain::storeKeys(DB::Connection& db, KeyList& keys)
{
    for (auto& key : keys) {
        key->setDomainId(static_cast<unsigned long>(_id));
        key->save(db);
        _keys.push_back(std::move(key));
    }
}

void Domain::loadDnsTemplate(DB::Connection& db, const UserInfo& user)
{
    if (_dnsTemplate.empty())
        return;
    uint32_t customer = user.getCustomerId();
    auto s =
        db.prepare("SELECT DT_ID, NS_FEATURES FROM DNSTEMPLATES LEFT JOIN NAMESERVERS ON (DT_PRISRV=NS_ID) LEFT JOIN "
                   "HOSTINGCONTRACTS ON (HC_CUSTOMERID=:1 AND HC_DNSSETID=DT_ID) WHERE (DT_CUSTOMERID=:1 OR "
                   "HC_DNSSETID IS NOT NULL) AND DT_NAME=:2 AND DT_STATUS=1");
    s->bindUInt32(&customer);
    s->bindString(_dnsTemplate.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("DT_ID")) {
        errors["dnsTemplate"] = "Invalid input";
        throw InputException(errors);
    }
    _templateId = row->uint64("DT_ID");
    _dnssecCapable = !row->isNull("NS_FEATURES") && (row->uint64("NS_FEATURES") & 1) != 0;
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

void Domain::updateDefaultSpf(DB::Connection& db, uint64_t smtpServerId)
{
    struct Host {
        uint64_t id;
        std::string name;
    };
    std::vector<Host> hosts;
    {
        uint64_t service = smtpServerId;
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
