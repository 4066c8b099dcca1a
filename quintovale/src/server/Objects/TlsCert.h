#pragma once
// Certificates as the panel server's periodic check calls them. Least form
// until the certificate objects land here: no automated certificate exists
// yet, so none is due for renewal or a reminder.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class QvcpRequest;

namespace DB {
class Connection;
}

namespace Objects {

class TlsCert {
public:
    static void checkExpiring(DB::Connection&) {}
    // The certificates' pending work for a server's agents (0: every server).
    static void checkPendingOperations(DB::Connection&, uint64_t /*serverId*/, uint64_t /*certificateId*/)
    {
        notInBuild("TlsCert::checkPendingOperations");
    }
    static void handleDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("TlsCert::handleDeleteStatus"); }
};

} // namespace Objects
