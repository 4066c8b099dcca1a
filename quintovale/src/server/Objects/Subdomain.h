#pragma once
// Host names of web spaces, as the traffic statistics look them up. Least
// form until the subdomain objects land here: no host name can be matched
// to a contract yet, so a lookup fails with "not part of this build".

#include "server/Objects/NotInBuild.h"

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class Subdomain {
public:
    // The contract of a host name served by that server's web server; 0 when
    // none matches.
    static uint64_t getAccountByName(DB::Connection&, const std::string& /*name*/, uint64_t /*serverId*/)
    {
        notInBuild("Subdomain::getAccountByName");
    }
};

} // namespace Objects
