#pragma once
// Name servers of managed servers as their agents report them. Least form
// until the DNS objects land here: every answer fails with "not part of this
// build".

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class DnsServer {
public:
    // The server's name-server object.
    DnsServer(const Server&, DB::Connection&, const std::string& /*language*/) { notInBuild("DnsServer"); }
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("DnsServer::parseSysinfo"); }
    // The name servers of the managed servers the user may name in DNS
    // templates.
    static std::vector<DnsServer> getList(DB::Connection&, const UserInfo&) { notInBuild("DnsServer::getList"); }
    // Host name and host id of the managed server it runs on.
    std::string getServerHostName() const { notInBuild("DnsServer::getServerHostName"); }
    std::string getServerHostId() const { notInBuild("DnsServer::getServerHostId"); }
    static void handleConfigureStatus(QvcpRequest&, nlohmann::json&) { notInBuild("DnsServer::handleConfigureStatus"); }
};

} // namespace Objects
