#pragma once
// The rights a customer's user holds: every pair both the customer and the
// user hold, on one object or where either side holds it globally; for a
// user holding the main-user pair (0,0), every pair of its customer. A
// customer's right comes from its own rows (CUSTOMERPERMISSIONS, a row with
// CP_NEG withdrawing what a group gives for that object) or from the groups
// of its contracts' plans (GROUPCUSTOMERS); a user's from its own rows and
// its groups.
//
// Cost: a customer with 10,000 contracts holds tens of thousands of object
// rights but a few dozen distinct pairs, so the customer's pairs are read by
// one index seek each (the next pair after the last one found), never by a
// walk over its rows, and a user's own rows are checked one seek each. The
// groups of the customer's plans are read once, one row per contract that
// has a plan.

#include <cstdint>
#include <set>
#include <utility>

namespace DB {
class Connection;
}

namespace EffectiveRights {

using Pair = std::pair<uint32_t, uint32_t>;

// Runs on the caller's connection, inside its transaction if it has one.
std::set<Pair> read(DB::Connection& db, uint32_t customerId, uint32_t userId);

} // namespace EffectiveRights
