#pragma once
// Cron jobs of hosting contracts as the agents' answers reach them. Least
// form until the cron objects land here: an answer fails with "not part of
// this build" instead of booking a crontab that the panel never kept.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Account;
class Server;

class Cron {
public:
    // Sends the crontabs of the server's accounts with pending cron jobs.
    static void checkPendingOperations(Server&, DB::Connection&) { notInBuild("Cron::checkPendingOperations"); }
    static void updateClientResponse(QvcpRequest&, nlohmann::json&) { notInBuild("Cron::updateClientResponse"); }
    // Sends the contract's whole crontab to the server's agent.
    static void checkPendingOperations(Server&, DB::Connection&, const Account&)
    {
        notInBuild("Cron::checkPendingOperations");
    }
};

} // namespace Objects
