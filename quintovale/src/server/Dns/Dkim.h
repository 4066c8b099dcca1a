#pragma once
// DKIM keys of mail hosts. Least form until DKIM lands here: sending a
// host's settings fails with "not part of this build".

#include "server/Objects/NotInBuild.h"

namespace Objects {
class Subdomain;
class SmtpServer;
}

class Dkim {
public:
    // Sends the host's DKIM settings to the mail server's agent.
    static void updateConfig(Objects::Subdomain&, Objects::SmtpServer&) { Objects::notInBuild("Dkim::updateConfig"); }
};
