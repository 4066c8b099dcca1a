#pragma once
// A web server (apache, nginx) of a managed server, as the panel manages it.
//
// Least form until the web-server objects land here: no web server can be
// loaded yet, so every use fails with "not part of this build" instead of
// pretending that a server was configured.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;
class QvcpRequest;

namespace Objects {

class Server;

class WebServer {
public:
    // The web servers an agent found (SYSINFO "webserver").
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("WebServer::parseSysinfo"); }
    static void handleConfigureStatus(QvcpRequest&, nlohmann::json&) { notInBuild("WebServer::handleConfigureStatus"); }

    // The web server of that type on the managed server with this host id.
    WebServer(DB::Connection&, const std::string& /*hostId*/, const std::string& type, const std::string& /*language*/)
    {
        throw std::runtime_error("web server '" + type + "': web servers are not part of this build");
    }

    bool managed() const { return false; }
    void managed(bool) {}
    nlohmann::json getOtherIps(DB::Connection&) const { return nlohmann::json::array(); }
    void ips(const nlohmann::json&) {}
    void save(DB::Connection&, UserInfo*) {}
};

} // namespace Objects
