#pragma once
// The names the panel keeps in a served zone for records of its own (a DKIM
// key's TXT record, the mail auto-configuration CNAMEs): an internal host
// row that holds the name, so that no customer host takes it, and the one
// record of the panel's type under it. DKIM and auto-configuration decide
// what to write and what to log; the rows are written here.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace ReservedName {

// The host row of a name in a zone and its first record of a type, as far
// as they exist.
struct Found {
    bool found = false;
    uint64_t hostId = 0;
    bool internal = false;
    uint64_t recordId = 0;
    std::string data;
};

Found lookUp(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type);
// A new internal host row (ASCII and Unicode name); its id.
uint64_t addHost(DB::Connection& conn, uint64_t zoneId, const std::string& host, const std::string& hostIdn);
// A new record under the name (status 1, new).
void addRecord(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type, const std::string& data);
// Takes the name's record and its internal host row away and journals the
// name as deleted; false when the name is not the panel's (no row, or a
// customer's own host).
bool remove(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type);

} // namespace ReservedName
