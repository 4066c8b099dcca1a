#pragma once
// What an agent reports about its host after the login: the system
// information (SYSINFO), handed to the objects of each kind of service and
// answered with the units the panel watches, every change of a watched
// unit's state, which goes on to the message bus, and the steps of the web
// system-configuration upgrade of older agents.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;
namespace DB {
class Connection;
}
namespace Objects {
class Server;
}

namespace Internal {

class Services {
public:
    static void addRoutes(QvcpRouter& router);

    // Job queue.
    static void qvcpSysinfo(QvcpRequest& request, const nlohmann::json& data);
    // Loop thread: touches no database.
    static void serviceMonitoringChange(QvcpRequest& request, nlohmann::json& data);
    // Job queue: the agent's answer to QV.web.updateSysconfig.
    static void webUpdateSysconfigStatus(QvcpRequest& request, nlohmann::json& data);
    // Sends the next upgrade step for a server whose web system
    // configuration is at this version (0 → 1 → 2; nothing from 2 on).
    static void checkSysconfigWeb(DB::Connection& conn, Objects::Server& server, unsigned version);
};

} // namespace Internal
