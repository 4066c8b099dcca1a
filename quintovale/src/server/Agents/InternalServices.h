#pragma once
// What an agent reports about its host after the login: the system
// information (SYSINFO), answered with the units the panel watches, and
// every change of a watched unit's state, which goes on to the message bus.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

namespace Internal {

class Services {
public:
    static void addRoutes(QvcpRouter& router);

    // Job queue.
    static void qvcpSysinfo(QvcpRequest& request, const nlohmann::json& data);
    // Loop thread: touches no database.
    static void serviceMonitoringChange(QvcpRequest& request, nlohmann::json& data);
};

} // namespace Internal
