#include "common/client/Stats.h"

#include "common/client/ClientChild.h"
#include "common/client/OS.h"
#include "common/StandIn.h"

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <nlohmann/json.hpp>

namespace Stats {

// Reports are not queued: a report that cannot go now is stale by the time
// the panel is back, and the next one carries the same counters.
void os()
{
    if (ProtocolClient* client = ClientChild::_serverClient) {
        QvcpPacket packet("STATS", OS::getOsStats());
        client->send(packet, false);
    }
}

// Web, disk and mail statistics are not part of this build: nothing is
// sent, and the log says so once.
void web()
{
    notInBuildOnce("Web server statistics (APACHESTATS)");
}

void disk()
{
    notInBuildOnce("Disk statistics (DISKSTATS)");
}

void smtp(EventWatcherTimer& timer)
{
    notInBuildOnce("Mail statistics (SMTPSTATS)");
    timer.set(900);
}

} // namespace Stats
