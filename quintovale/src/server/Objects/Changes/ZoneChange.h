#pragma once
// The work of one change to a zone that tells several services: its save
// (the name's uniqueness across customers, binding and unbinding its DNS
// template, the DNSSEC key step, the journal entries for the name servers,
// the mail servers' TLSA records) and its removal with its hosts. The rows
// themselves are the zone's own writes (Objects/Hosts/DomainRows.cpp).
//
// Used for one request on the worker that made the zone, with that worker's
// connection. Both calls join the caller's transaction and register on it
// the journal's push to the name servers for after its COMMIT
// (ContractSends); nothing reaches an agent before then.

#include <cstdint>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Domain;

class ZoneChange {
public:
    explicit ZoneChange(Domain& zone)
        : _zone(zone)
    {
    }

    // Inserts a new zone or updates a loaded one.
    void save(DB::Connection& db, const UserInfo& user);
    // Removes the zone with its hosts (each through HostChange::remove, which
    // takes a host's certificate along unless keepCerts or another host
    // uses it) and journals its deletion when it is served.
    void remove(DB::Connection& db, UserInfo& user, uint8_t mailAction, bool keepCerts);

private:
    Domain& _zone;
};

} // namespace Objects
