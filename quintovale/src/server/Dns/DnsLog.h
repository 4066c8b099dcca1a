#pragma once
// The zone-update journal as the name servers' answers and the objects whose
// changes alter records reach it. Least form until DNS updates land here: an
// answer fails with "not part of this build" instead of moving a journal
// position the panel never kept, and a host's update is not journalled (it
// says so once and answers false, the journal's own "not journalled").

#include "server/Objects/NotInBuild.h"

#include "common/StandIn.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
namespace DB {
class Connection;
}

class DnsLog {
public:
    static void handleUpdateStatus(QvcpRequest&, nlohmann::json&) { Objects::notInBuild("DnsLog::handleUpdateStatus"); }
    // The records of that type (15: MX) of the host changed.
    static bool subdomainUpdate(DB::Connection&, unsigned long /*subdomainId*/, int /*type*/)
    {
        notInBuildOnce("DnsLog::subdomainUpdate");
        return false;
    }
};
