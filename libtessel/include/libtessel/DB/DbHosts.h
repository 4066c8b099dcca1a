#pragma once
// The database host setting (db_host) as the servers to try. The MariaDB
// driver reads it so, and so must every program that hands the setting on
// to another client (a dump tool's option file), so that one value names
// the same servers everywhere.

#include <string>
#include <vector>

namespace DB {

// One server of the setting; port 0 takes the connect options' port.
struct HostPort {
    std::string host;
    unsigned port = 0;
};

// The servers of the setting, in order: one item or a comma-separated list
// ("db1", "db2:3307", "10.0.0.1", "[fd00::2]:3306", "fd00::2"), each a host
// name or an address with an optional port, spaces around items allowed,
// read alike whether it stands alone or in a list. Any other character
// refuses the whole setting (false, with the error text), so that a typo
// never becomes an odd name the resolver is asked about. A null or blank
// setting is no host at all (empty out): the client's own default.
bool parseHostList(const char* hosts, std::vector<HostPort>& out, std::string& error);

} // namespace DB
