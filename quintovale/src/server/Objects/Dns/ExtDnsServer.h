#pragma once
// External secondary name servers that a customer registered. Least form
// until they land here: loading one fails with "not part of this build".

#include "server/Objects/NotInBuild.h"

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class ExtDnsServer {
public:
    // By ENS_ID; NotFoundException ("ExtDnsServer", id) without a row.
    ExtDnsServer(DB::Connection&, unsigned long /*id*/, const std::string& /*language*/)
    {
        notInBuild("ExtDnsServer");
    }
    // The user's customer's entry of that host name; NotFoundException
    // ("ExtDnsServer", name) without a row.
    ExtDnsServer(DB::Connection&, const UserInfo&, const std::string& /*name*/) { notInBuild("ExtDnsServer"); }

    uint64_t getId() const { notInBuild("ExtDnsServer::getId"); }
    std::string getName() const { notInBuild("ExtDnsServer::getName"); }
};

} // namespace Objects
