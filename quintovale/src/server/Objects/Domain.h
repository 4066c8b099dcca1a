#pragma once
// DNS domains of hosting contracts as a contract's deletion reaches them.
// Least form until the domain objects land here: removing a domain's
// subdomains and its zone is not part of this build, so a contract that
// still has domains is not removed from under them.

#include <cstdint>

namespace DB {
class Connection;
}

namespace Objects {

class Domain {
public:
    // Removes the contract's domains with their subdomains and records the
    // zones' deletion for the DNS servers. NotInBuildError while the
    // contract has domains.
    static void deleteByAccount(DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
