#pragma once
// Secondary name servers outside the panel's managed servers, which DNS
// templates may name. Least form until they land here: every use fails
// with "not part of this build".

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
}

namespace Objects {

class ExtDnsServer {
public:
    // The external server of the user's customer with that host name, with
    // the numbers of templates and zones using it; NotFoundException.
    ExtDnsServer(DB::Connection&, const UserInfo&, const std::string& /*name*/) { notInBuild("ExtDnsServer by name"); }
    // A new external server from API input; InputException.
    ExtDnsServer(nlohmann::json& /*input*/, const std::string& /*language*/)
    {
        notInBuild("ExtDnsServer from API input");
    }

    // "name", "ips", "tsig" (never the key), "usage".
    operator nlohmann::json() const { notInBuild("ExtDnsServer JSON form"); }
    // Applies the given keys; a key not given stays as stored.
    void edit(nlohmann::json& /*input*/) { notInBuild("ExtDnsServer::edit"); }
    void save(DB::Connection&, const UserInfo&) { notInBuild("ExtDnsServer::save"); }
    // NotAvailableException when a template would keep too few secondaries.
    void remove(DB::Connection&, const UserInfo&) { notInBuild("ExtDnsServer::remove"); }
    const std::string& getName() const { notInBuild("ExtDnsServer::getName"); }

    // The external servers of the user's customer.
    static std::vector<ExtDnsServer> getList(DB::Connection&, const UserInfo&) { notInBuild("ExtDnsServer::getList"); }
};

} // namespace Objects
