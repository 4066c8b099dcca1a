#pragma once
// Host names of web spaces, as the traffic statistics and mail clients'
// configuration look them up. Least form until the subdomain objects land
// here: a host name resolves to its domain and subdomain ids (without
// customer or contract filter) and a subdomain's auto-configuration flag can
// be read; matching a host name to a contract fails with "not part of this
// build".

#include "server/Objects/NotInBuild.h"

#include <cstdint>
#include <string>
#include <utility>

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

    // Domain id and subdomain id of a host name: every split into host and
    // domain from the left, the empty host first. A customer or account
    // other than 0 narrows the search to the domains of that customer's
    // contracts or of that contract. Throws std::runtime_error "Subdomain
    // not found!" when nothing matches.
    static std::pair<uint64_t, uint64_t> getIdsByName(DB::Connection& db, uint32_t customerId, const std::string& name,
        const std::string& language, bool onlyEnabled, uint64_t accountId);
    // Queues the address records of the group's hosts in zones the panel
    // serves; true when the group has such a host. The zone-update journal
    // is not part of this build: a group with such hosts fails with
    // NotInBuildError instead of answering that their records follow.
    static bool updateDnsByIpGroup(DB::Connection& db, uint64_t ipGroupId);
    // Loads the subdomain without permission check; NotFoundException when
    // it is not a subdomain of that domain.
    Subdomain(DB::Connection& db, uint64_t domainId, uint64_t subdomainId, const std::string& language);
    uint64_t getId() const { return _id; }
    // Mail clients of its mailboxes may configure themselves (SD_AUTOCONFIG).
    bool getAutoConfig() const { return _autoConfig; }

private:
    uint64_t _id = 0;
    bool _autoConfig = false;
};

} // namespace Objects
