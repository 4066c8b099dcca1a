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

class Server;

class TlsCert {
public:
    static void checkExpiring(DB::Connection&) {}
    // The certificates' pending work for a server's agents (0: every server).
    static void checkPendingOperations(DB::Connection&, uint64_t /*serverId*/, uint64_t /*certificateId*/)
    {
        notInBuild("TlsCert::checkPendingOperations");
    }
    static void handleDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("TlsCert::handleDeleteStatus"); }

    // The certificates of the contract's subdomains.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes those no other domain uses from the web server; true when
    // there was none. Not part of this build: while certificates exist it
    // answers false and they stay.
    static bool deleteByAccount(Server& server, DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
