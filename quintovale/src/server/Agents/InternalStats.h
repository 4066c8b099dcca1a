#pragma once
// The agents' statistics reports (operating system, disks, web and mail
// traffic), the quota requests the panel's timer sends and the quota
// reports that answer them. Every handler runs on a worker of the server
// job queue with its own pooled connection; none answers the agent.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;
namespace DB {
class Connection;
}

namespace Internal {

class Stats {
public:
    static void addRoutes(QvcpRouter& router);

    static void os(QvcpRequest& request, const nlohmann::json& data);
    static void diskStats(QvcpRequest& request, const nlohmann::json& data);
    static void webTraffic(QvcpRequest& request, const nlohmann::json& data);
    static void mailStats(QvcpRequest& request, const nlohmann::json& data);

    // Sends quota.request and mailquota.request to every connected server.
    static void requestQuotaStats(DB::Connection& conn);
    static void webQuota(QvcpRequest& request, const nlohmann::json& data);
    static void mailQuota(QvcpRequest& request, const nlohmann::json& data);
};

} // namespace Internal
