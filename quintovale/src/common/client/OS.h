#pragma once
// Facts about the host the agent and the panel run on.

#include <string>

namespace OS {

// The host's fully qualified name, empty when it cannot be found.
std::string getHostnameFqdn();

// Releases the system-information state at exit. Nothing of it is held in
// this build (the system statistics are not part of it), so there is
// nothing to release yet; the exit path calls it all the same.
void cleanup();

} // namespace OS
