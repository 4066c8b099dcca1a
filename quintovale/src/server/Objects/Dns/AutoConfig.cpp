#include "server/Objects/Dns/AutoConfig.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Dns/Domain.h"
#include "server/Objects/Web/Subdomain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace {

using AutoConfigStmt = std::unique_ptr<DB::Statement>;

constexpr uint32_t kCname = 5;

std::string recordHost(const std::string& name, const std::string& host)
{
    return host.empty() ? name : name + "." + host;
}

// The host row of the name and its CNAME record, as far as they exist.
struct AutoConfigName {
    bool found = false;
    uint64_t hostId = 0;
    bool internal = false;
    uint64_t recordId = 0;
    std::string target;
};

AutoConfigName lookUp(DB::Connection& conn, uint64_t domainId, const std::string& host)
{
    AutoConfigStmt s(conn.prepare(
        "SELECT SD_ID, SD_INTERNAL, DD_ID, DD_DATA1 FROM SUBDOMAINS LEFT JOIN DOMAINDATA ON (DD_DOMAINID=SD_DOMAINID "
        "AND DD_TYPE=5 AND DD_HOST=SD_HOST) WHERE SD_DOMAINID=:1 AND SD_HOST=:2 ORDER BY SD_ID, DD_ID"));
    s->bindUInt64(&domainId);
    s->bindString(host.c_str());
    s->execute();
    AutoConfigName out;
    DB::Row* row = s->fetchRow();
    if (!row)
        return out;
    out.found = true;
    out.hostId = row->uint64("SD_ID");
    out.internal = row->uint32("SD_INTERNAL") == 1;
    out.recordId = row->isNull("DD_ID") ? 0 : row->uint64("DD_ID");
    const char* target = row->isNull("DD_DATA1") ? nullptr : row->string("DD_DATA1");
    out.target = target ? target : "";
    return out;
}

void insertRecord(DB::Connection& conn, uint64_t domainId, const std::string& host, const std::string& target)
{
    AutoConfigStmt s(conn.prepare(
        "INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (:1, :2, :3, :4, 1)"));
    s->bindUInt64(&domainId);
    s->bindString(host.c_str());
    s->bindUInt32(&kCname);
    s->bindString(target.c_str());
    s->execute();
}

} // namespace

bool AutoConfig::enable(DB::Connection& conn, const Objects::Subdomain& subdomain, bool discoveryEnabled,
                        const std::string& discoveryHost)
{
    if (!discoveryEnabled)
        return false;
    const Objects::Domain& zone = subdomain.getDomain();
    if (zone.getTemplateId() == 0)
        return false;
    const unsigned long domainId = static_cast<unsigned long>(zone.getId());
    const bool config = addRR(conn, domainId, "autoconfig", subdomain.getHostPunycode(), subdomain.getHost(),
                              discoveryHost);
    const bool discover = addRR(conn, domainId, "autodiscover", subdomain.getHostPunycode(), subdomain.getHost(),
                                discoveryHost);
    return config || discover;
}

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
    const AutoConfigName found = lookUp(conn, zone, host);
    if (!found.found) {
        {
            AutoConfigStmt s(conn.prepare(
                "INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (:1, :2, :3, 1)"));
            s->bindUInt64(&zone);
            s->bindString(host.c_str());
            s->bindString(hostIdn.c_str());
            s->execute();
        }
        const uint64_t hostId = conn.lastInsertId();
        insertRecord(conn, zone, host, target);
        DnsLog::subdomainUpdate(conn, hostId, kCname);
        return true;
    }
    if (!found.internal) {
        Log::logf(Log::INFO, 0, nullptr, 0, "AutoDiscover: another CNAME RR already exists for this domain (SD_ID=%lu)",
                  static_cast<unsigned long>(found.hostId));
        return false;
    }
    if (found.recordId != 0 && found.target == target)
        return false;
    // An internal name whose record went missing gets it back: the name is
    // reserved for that record, and a journalled change without it would
    // publish nothing.
    if (found.recordId == 0) {
        insertRecord(conn, zone, host, target);
    } else {
        AutoConfigStmt s(conn.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1 WHERE DD_ID=:2"));
        s->bindString(target.c_str());
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    DnsLog::subdomainUpdate(conn, found.hostId, kCname);
    return true;
}

bool AutoConfig::delRR(DB::Connection& conn, unsigned long domainId, const std::string& name, std::string host,
                       std::string hostIdn)
{
    (void)hostIdn;
    const uint64_t zone = domainId;
    host = recordHost(name, host);
    const AutoConfigName found = lookUp(conn, zone, host);
    if (!found.found || !found.internal)
        return false;
    if (found.recordId != 0) {
        AutoConfigStmt s(conn.prepare("DELETE FROM DOMAINDATA WHERE DD_ID=:1"));
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    {
        AutoConfigStmt s(conn.prepare("DELETE FROM SUBDOMAINS WHERE SD_ID=:1"));
        s->bindUInt64(&found.hostId);
        s->execute();
    }
    DnsLog::subdomainDelete(conn, zone, host.c_str());
    return true;
}
