#pragma once
// DKIM records and signer settings of mail hosts. Least form until DKIM
// lands here: a caller that would change what a mail server signs fails
// with "not part of this build" instead of leaving the signer behind.

#include "server/Objects/NotInBuild.h"

namespace Objects {
class Server;
class Subdomain;
} // namespace Objects

class Dkim {
public:
    // Sends the host's DKIM setting (on or off, selector, key) to the agent
    // of its mail server.
    static void updateConfig(const Objects::Subdomain&, Objects::Server&) { Objects::notInBuild("Dkim::updateConfig"); }
};
