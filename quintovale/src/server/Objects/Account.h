#pragma once
// Hosting contracts as the panel server process and its bus handlers call
// them. Least form until the contract objects land here: no contract has
// pending operations yet, so the start-up pass and the bus events that would
// finish a deletion or continue a creation find nothing to do.

#include "server/MessageBus/MessageBus.h"

#include <cstdint>

namespace DB {
class Connection;
}

namespace Objects {

class Account {
public:
    // With every id 0: the pending work of every server.
    static void checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId,
        uint64_t objectId, uint32_t taskId);

    // Bus callbacks (deletion events of a contract's objects; a created FTP
    // or web-space account). They leave the status at 0: long-lived.
    static void handleAccountObjectDeletion(nlohmann::json payload, QvMessageBus::status& status);
    static void handleFtpAccountCreated(nlohmann::json payload, QvMessageBus::status& status);
};

} // namespace Objects
