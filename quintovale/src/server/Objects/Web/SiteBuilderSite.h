#pragma once
// Site-builder sites as the panel server's trigger works them off. Least
// form until the web-space objects land here: no site exists yet.

#include <cstdint>

namespace DB {
class Connection;
}
class EventLoop;
class QvServerJobQueue;

namespace Objects {

class SiteBuilderSite {
public:
    static void checkPendingOperations(QvServerJobQueue&, EventLoop&, DB::Connection&, uint64_t /*serverId*/,
        uint64_t /*siteId*/, uint32_t /*taskId*/, bool /*force*/)
    {
    }

    // The site-builder sites of a contract.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes them; true when the contract had none. The site-builder work
    // is not part of this build: while sites exist it answers false and
    // they stay.
    static bool deleteByAccountId(DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
