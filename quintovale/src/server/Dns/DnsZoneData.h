#pragma once
// The zone data that travels to the name servers with "QV.dns.update": the
// record sets of hosts and of whole zones, the template's NS records and
// the NSEC3 parameters. The agent writes what it gets into zone files and
// dynamic updates, so every name, address and text is checked or quoted
// here, where the panel still knows which row it came from: a row that is
// no valid zone data is left out (and logged by its id), never sent.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
class Row;
} // namespace DB

namespace DnsZoneData {

// A TXT text the zone data may carry as it is stored: no control
// characters (the agent quotes and cuts it into pieces itself).
bool validTxt(const std::string& text);

// A host name relative to its zone (empty = the apex; "*" labels allowed)
// or a zone name: dot-separated labels of letters, digits, '-' and '_', at
// most 63 bytes each and 253 in all.
bool validHost(const std::string& host);
bool validZone(const std::string& zone);
// A target host name (MX, CNAME, NS, PTR, SRV): like a zone name, with an
// optional final dot; "." alone for a SRV target that offers no service.
bool validTarget(const std::string& target);

// The host an implied MX names: the mail service's own host name, else
// its server's, whichever first is fully qualified (two labels at least;
// a bare "vm" would be taken for a top-level name); empty for none, and
// the zone then gets no implied MX.
std::string impliedMxHost(const std::string& serviceHost, const std::string& serverHost);

// The published address of an IPS row: IP_NAT when set, else IP_ADDRESS.
std::string publishedAddress(DB::Row* row);

// The template's NS records: the primary unless hidden, then the filled
// secondary slots, each with its TTL. The row holds DT_PRINAME, DT_PRITTL,
// DT_PRIHIDDEN and DT_SECnSRV/NAME/TTL.
nlohmann::json templateNs(DB::Row* tpl);

// {"data": "1 0 0 -"} without a salt, else "1 0 10 " and the salt.
nlohmann::json nsec3param(const char* salt);

// The record set of one host for a host update of that record type.
nlohmann::json hostUpdate(DB::Connection& conn, uint64_t subdomainId, uint32_t type, bool apex);

// The record sets ("rr") of a whole zone; ns are the template's NS records
// and nsec3 the apex's NSEC3 parameters (null: none).
nlohmann::json fullZone(DB::Connection& conn, uint64_t zoneId, const nlohmann::json& ns, const nlohmann::json& nsec3);

} // namespace DnsZoneData
