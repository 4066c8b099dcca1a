#pragma once
// The long-lived bus subscriptions that tie the deletion and creation events
// of a hosting contract's objects to the contract.

namespace msgBusHandlers {

// Topic 11 to the contract's FTP-account handler; topics 12, 5, 10, 17, 19
// and 23 to its deletion check; each under a fresh id. Once per process.
void addRoutes();

} // namespace msgBusHandlers
