#pragma once
// The panel's routes for what agents send about their host and the daemons
// beside them: the backup daemon's and the policy daemon's notices, answers
// and reports (relayed by the agent), the system information and unit
// states, and the statistics.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

namespace Internal {

// Backup, policy, services, statistics: in this order, once before the loop.
void addRoutes(QvcpRouter& router);

class Backup {
public:
    static void addRoutes(QvcpRouter& router);
};

// The policy daemon's notices and reports; every handler runs on a worker.
class Policy {
public:
    static void addRoutes(QvcpRouter& router);

    // Marks the daemon connected and sends the server's pending mailbox
    // work again, which the daemon may have missed.
    static void connected(QvcpRequest& request, nlohmann::json& data);
    static void disconnected(QvcpRequest& request, nlohmann::json& data);
    static void getResponse(QvcpRequest& request, nlohmann::json& data);
    // A mailbox reached its sending limit, or may send again.
    static void statusUpdate(QvcpRequest& request, nlohmann::json& data);
};

} // namespace Internal
