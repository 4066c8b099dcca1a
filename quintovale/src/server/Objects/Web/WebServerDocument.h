#pragma once
// The web server's configuration of one contract as the agent's
// "QV.web.vhostConfig" takes it: the contract's web space, its hosts with
// their addresses, certificates and modes, PHP settings and statistics.
// Sending it and the agent's answer are the contract's
// (Account::updateVhostConfig, Account::vhostConfigStatus).

#include <nlohmann/json.hpp>

#include <cstdint>

namespace DB {
class Connection;
} // namespace DB

namespace Objects {

// Read in the caller's transaction, if any; writes nothing. Null for a
// contract that is deleted or has no web path.
nlohmann::json webServerDocument(DB::Connection& db, uint64_t contractId);

} // namespace Objects
