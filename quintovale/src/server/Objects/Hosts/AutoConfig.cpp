/*
 * Adds and removes the two auto-configuration CNAME names below a mail host. enable and disable
 * run the same step for both names, and addRR and delRR build the record's host name and leave the
 * lookup, rows and removal mostly to ReservedName. addRR ends each change with a DnsLog entry,
 * which needs the host row's id, so the rows come first.
 */
#include "server/Objects/Hosts/AutoConfig.h"

#include "common/RrTypes.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/ReservedName.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace {

constexpr uint32_t kCname = RR_CNAME;

// "autoconfig" with host "mail" gives "autoconfig.mail"; with an empty host it stays "autoconfig".
std::string recordHost(const std::string& name, const std::string& host)
{
    return host.empty() ? name : name + "." + host;
}

} // namespace

// A false from the two checks leaves existing records as they are; removing them is the work of
// disable.
bool AutoConfig::enable(DB::Connection& conn, const Objects::Subdomain& subdomain, bool discoveryEnabled,
                        const std::string& discoveryHost)
{
    if (!discoveryEnabled)
        return false;
    const Objects::Domain& zone = subdomain.getDomain();
    if (zone.getTemplateId() == 0)
        return false;
    const unsigned long domainId = static_cast<unsigned long>(zone.getId());
    // Both results are taken before they are combined: calling addRR inside the || would skip the
    // second name whenever the first had changed.
    const bool config = addRR(conn, domainId, "autoconfig", subdomain.getHostPunycode(), subdomain.getHost(),
                              discoveryHost);
    const bool discover = addRR(conn, domainId, "autodiscover", subdomain.getHostPunycode(), subdomain.getHost(),
                                discoveryHost);
    return config || discover;
}

// Tests neither the discovery switch nor the template, so the names can still be removed after
// either is gone.
bool AutoConfig::disable(DB::Connection& conn, const Objects::Subdomain& subdomain)
{
    const unsigned long domainId = static_cast<unsigned long>(subdomain.getDomain().getId());
    const bool config = delRR(conn, domainId, "autoconfig", subdomain.getHostPunycode(), subdomain.getHost());
    const bool discover = delRR(conn, domainId, "autodiscover", subdomain.getHostPunycode(), subdomain.getHost());
    return config || discover;
}

bool AutoConfig::addRR(DB::Connection& conn, unsigned long domainId, const std::string& name, std::string host,
                       std::string hostIdn, const std::string& target)
{
    const uint64_t zone = domainId;
    host = recordHost(name, host);
    hostIdn = recordHost(name, hostIdn);
    const ReservedName::Found found = ReservedName::lookUp(conn, zone, host, kCname);
    if (!found.found) {
        const uint64_t hostId = ReservedName::addHost(conn, zone, host, hostIdn);
        ReservedName::addRecord(conn, zone, host, kCname, target);
        DnsLog::subdomainUpdate(conn, hostId, kCname);
        return true;
    }
    if (!found.internal) {
        Log::logf(Log::INFO, 0, nullptr, 0, "AutoDiscover: another CNAME RR already exists for this domain (SD_ID=%lu)",
                  static_cast<unsigned long>(found.hostId));
        return false;
    }
    // The record already has this target, so nothing is written or journalled, and repeating
    // enable is harmless.
    if (found.recordId != 0 && found.data == target)
        return false;
    // An internal name whose record went missing gets it back: the name is
    // reserved for that record, and a journalled change without it would
    // publish nothing.
    if (found.recordId == 0) {
        ReservedName::addRecord(conn, zone, host, kCname, target);
    } else {
        auto s = conn.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1 WHERE DD_ID=:2");
        s->bindString(target.c_str());
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    DnsLog::subdomainUpdate(conn, found.hostId, kCname);
    return true;
}

// Only the ASCII name is needed to find the entry; the Unicode form is accepted to match addRR.
bool AutoConfig::delRR(DB::Connection& conn, unsigned long domainId, const std::string& name, std::string host,
                       std::string hostIdn)
{
    (void)hostIdn;
    return ReservedName::remove(conn, domainId, recordHost(name, host), kCname);
}
