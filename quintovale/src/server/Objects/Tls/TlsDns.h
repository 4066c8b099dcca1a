#pragma once
// DNS validations of certificate orders: the TXT records
// "_acme-challenge.<name>" that prove control of a wildcard name (and of
// the base name it shares an authorization with), written into the zone of
// the certificate's own customer that the panel's name servers serve.
//
// A record lives under an internal host row (ReservedName), is journalled
// (DnsLog) and pushed to the zone's name servers; an order goes on to the
// authority's check only once the primary's agent has confirmed every
// journalled change of those hosts. The records go when the job ends.
//
// The module's challenges are a peer's input: only TXT values of
// base64url characters, for names of the certificate that are validated
// this way, are written. No state, no lock: the caller's thread and
// connection; every write runs in one transaction (the caller's, when it
// holds one).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class TlsCert;

class TlsDns {
public:
    // The names (as the authority's identifiers: without "*.") that are
    // validated through the DNS: every wildcard's base name, which also
    // covers the base name itself when the certificate names it.
    static std::set<std::string> dnsNames(const std::vector<std::string>& certNames);
    // The "validations" member of a validation check: identifier to "dns"
    // or "file".
    static nlohmann::json methods(const std::vector<std::string>& certNames);

    // The zone that holds a name's challenge record.
    struct Zone {
        uint64_t id = 0;
        uint64_t templateId = 0;
        std::string name;
        std::string host; // "_acme-challenge[.<host>]" relative to the zone
    };
    // The most specific zone of the name that the panel knows; found only
    // when it belongs to the customer and is served by a name server of the
    // panel. Otherwise the reason is set.
    static bool zoneOf(DB::Connection& conn, uint64_t customerId, const std::string& name, Zone& zone,
                       std::string& reason);

    // Empty when every DNS-validated name of the certificate can be
    // written; else the refusal a job fails with.
    static std::string refusal(DB::Connection& conn, const TlsCert& cert);

    // Writes the TXT values of the module's dns challenges for the
    // certificate's DNS-validated names, journals and pushes them. Checks
    // all before writing anything: TlsDv::RefusedChallenge. True when a
    // record was written.
    static bool storeChallenges(DB::Connection& conn, const TlsCert& cert, const nlohmann::json& validations);
    // True while a journalled change of the certificate's challenge hosts
    // has not been confirmed by the zone's primary name server.
    static bool pending(DB::Connection& conn, const TlsCert& cert);
    // Pushes the journal again to the name servers of zones still pending.
    static void push(DB::Connection& conn, const TlsCert& cert);
    // A primary confirmed a journalled host change: an order waiting for
    // its records goes on now rather than at the next timed pass, which
    // would keep it a minute. Any thread.
    static void nameServerConfirmed(DB::Connection& conn);
    // Takes the certificate's challenge records and their host rows away,
    // journals and pushes that. Never throws for a zone that is gone.
    static void removeRecords(DB::Connection& conn, const TlsCert& cert);
};

} // namespace Objects
