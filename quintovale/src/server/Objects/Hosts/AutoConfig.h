#pragma once
// The mail clients' auto-configuration names of a mail domain: "autoconfig"
// and "autodiscover" below a mail-enabled host, published in its zone as
// CNAME records to the mail server's auto-configuration host, each with an
// internal host row (SD_INTERNAL 1) that reserves the name. A host of the
// same name that a user made is never touched.
//
// Every change is journalled (DnsLog) as the last step of each name, after
// its rows are written; all writes belong to the caller's transaction and
// pushing the journal is left to the caller. No state, no lock: the
// caller's worker and connection.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {
class Subdomain;
}

class AutoConfig {
public:
    // Creates or corrects both names when the mail server has
    // auto-configuration on and the zone is served by the system's name
    // servers (it has a DNS template); true when a record was created or
    // changed.
    static bool enable(DB::Connection& conn, const Objects::Subdomain& subdomain, bool discoveryEnabled,
                       const std::string& discoveryHost);
    // Removes both internal names; true when one was removed.
    static bool disable(DB::Connection& conn, const Objects::Subdomain& subdomain);

    // The record of name below host (ASCII; empty at the zone apex) and its
    // Unicode form; true when it was created or its target changed.
    static bool addRR(DB::Connection& conn, unsigned long domainId, const std::string& name, std::string host,
                      std::string hostIdn, const std::string& target);
    // true when the internal name was removed.
    static bool delRR(DB::Connection& conn, unsigned long domainId, const std::string& name, std::string host,
                      std::string hostIdn);
};
