#pragma once
// The session of a control-protocol request that a command-line tool sends
// for a shell user of a managed host: root maps to the main user of the
// provider's own customer, any other shell user to the main user of the
// customer whose hosting contract owns that system account with full shell
// access.
//
// The caller is known only where the operating system vouches for it: the
// request must come over a local (UNIX-socket) connection, whose peer
// credentials name the calling process's user. A peer that is not root is
// itself the shell user, and a "username" in its packet must name that same
// account. A root peer is the local agent, which fills "username" from the
// credentials of the tool that connected to it. Requests over TCP (remote
// agents) are refused whatever they name.

#include "server/Session/AuthSession.h"

class QvcpRequest;

class CliSession : public AuthSession {
public:
    explicit CliSession(const QvcpRequest& request);
    ~CliSession() override;
};
