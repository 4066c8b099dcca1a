#pragma once
// Backup jobs as the backup daemon's answers and the agents' logins reach
// them. Least form until the backup objects land here: no backup job is
// kept, so each call fails with "not part of this build" instead of
// pretending that jobs were booked or cancelled.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Backup {
public:
    // Closes the server's queued automated backup jobs with the reason.
    static void cancelAutomated(DB::Connection&, uint64_t /*serverId*/, const std::string& /*reason*/)
    {
        notInBuild("Backup::cancelAutomated");
    }
    static void handleInitialStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleInitialStatus"); }
    static void handleBackupStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleBackupStatus"); }
    static void handleDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleDeleteStatus"); }

    // The backup jobs of a contract.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes them (from their storage first); true when the contract had
    // none. No job is kept by this build: while rows exist it answers
    // false and they stay.
    static bool deleteByAccountId(DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
