#pragma once
// The zone-update journal. Least form until DNS updates land here: an
// answer fails with "not part of this build" instead of moving a journal
// position the panel never kept, and a record writer that would journal a
// change fails the same way, so that its caller's transaction (which holds
// the changed records) is not committed as if name servers would learn of
// it.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class QvcpRequest;
namespace DB {
class Connection;
}

class DnsLog {
public:
    static void handleUpdateStatus(QvcpRequest&, nlohmann::json&) { Objects::notInBuild("DnsLog::handleUpdateStatus"); }

    // Journals a change of the host's records of that type (0: all).
    static bool subdomainUpdate(DB::Connection&, uint64_t /*subdomainId*/, uint32_t /*type*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::subdomainUpdate)");
    }
    // Journals the removal of a host of the zone.
    static bool subdomainDelete(DB::Connection&, uint64_t /*domainId*/, const char* /*host*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::subdomainDelete)");
    }
    // Journals an update of the zone (data type or none) for its template's
    // primary name server.
    static bool domainUpdate(DB::Connection&, unsigned long /*zoneId*/, int* /*dataType*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::domainUpdate)");
    }
    // Journals the zone's addition for one name server (server type 1 own,
    // 2 external).
    static bool addNs(DB::Connection&, unsigned long /*zoneId*/, unsigned long /*serverId*/, unsigned int /*serverType*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::addNs)");
    }
    // Takes the zone off one name server.
    static bool removeNS(DB::Connection&, unsigned long /*zoneId*/, const char* /*zoneName*/, unsigned long /*serverId*/,
        unsigned int /*serverType*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::removeNS)");
    }
    // Pushes the pending journal to the name servers of the template (0: all).
    static void updateDns(DB::Connection&, unsigned long /*templateId*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::updateDns)");
    }
    // Journals and pushes every signed zone whose primary is that name server.
    static void updateSignedZones(DB::Connection&, unsigned long /*nameServerId*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::updateSignedZones)");
    }
};
