#pragma once
// Facts and load counters of the host the agent and the panel run on.
// getOsStats keeps no state and may run on any thread; init, cleanup and
// getHostnameFqdn share one handle and belong to start-up and exit.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace OS {

void init();
void cleanup();

// The host's fully qualified name, empty when it cannot be found.
std::string getHostnameFqdn();

// The "STATS" document: cumulative CPU ticks, the 1-minute load, memory and
// swap in bytes and the byte counters of the interfaces that are up (not
// the loopback, not container veth pairs), with the time it was made.
// Facts that cannot be read are left out.
nlohmann::json getOsStats();

} // namespace OS
