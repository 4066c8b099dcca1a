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

    // Pushes the pending journal to the managed name servers of the DNS
    // template (0: of every template).
    static void updateDns(DB::Connection&, uint64_t /*templateId*/) { Objects::notInBuild("DnsLog::updateDns"); }
    // Journals the zone's addition for every name server of the template;
    // false for an unknown template.
    static bool domainAdd(DB::Connection&, unsigned long /*zoneId*/, unsigned long /*templateId*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::domainAdd)");
    }
    // Journals an update of the zone (with a data type, or none) for the
    // primary name server of the zone's template.
    static bool domainUpdate(DB::Connection&, unsigned long /*zoneId*/, int* /*dataType*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::domainUpdate)");
    }
    // Journals the zone's removal for the name servers of the template still
    // stored in its row.
    static bool domainDelete(DB::Connection&, unsigned long /*zoneId*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::domainDelete)");
    }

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
    // Journals and pushes every signed zone whose primary is that name server.
    static void updateSignedZones(DB::Connection&, unsigned long /*nameServerId*/)
    {
        Objects::notInBuild("The DNS change journal (DnsLog::updateSignedZones)");
    }
};
