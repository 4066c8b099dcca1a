#pragma once
// Domain-validation files of certificate jobs as the agents' answers reach
// them. Least form until the certificate-job objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class TlsDv {
public:
    static void checkPendingOperations(DB::Connection&, uint64_t /*serverId*/)
    {
        notInBuild("TlsDv::checkPendingOperations");
    }
    static void handleAddStatus(QvcpRequest&, nlohmann::json&) { notInBuild("TlsDv::handleAddStatus"); }
    static void handleDelStatus(QvcpRequest&, nlohmann::json&) { notInBuild("TlsDv::handleDelStatus"); }
};

} // namespace Objects
