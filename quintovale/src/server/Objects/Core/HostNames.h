#pragma once
// Which domain and host a fully qualified name is, and whose: the look-up
// that the services of every domain make of a name a caller or a peer
// gives (a certificate's names, a mailbox's domain, a dynamic-DNS login),
// kept apart from the host record so that they need not include it.
// Comparisons are in ASCII: a name is lowered and its IDN labels are put in
// punycode first, as the tables hold them.

#include <cstdint>
#include <string>
#include <utility>

namespace DB {
class Connection;
}

namespace Objects::HostNames {

// (domain id, host id) of a fully qualified name, the longest domain first;
// customer and contract 0 mean any. basic_Object::NotFoundException
// "Subdomain not found!".
std::pair<uint64_t, uint64_t> getIdsByName(DB::Connection& db, uint32_t customerId, std::string name,
                                           const std::string& language, bool onlyEnabled, uint64_t accountId);
// The customer owning the host within customerId's subtree; 0 if none.
uint64_t getCustomerByName(DB::Connection& db, uint64_t customerId, std::string name);

} // namespace Objects::HostNames
