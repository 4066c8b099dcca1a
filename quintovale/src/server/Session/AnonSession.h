#pragma once
// The session of an anonymous request (password reset, mailbox password
// form): no identity and no rights, only the peer for failure counting.

#include "server/Session/AuthSession.h"

class AnonSession : public AuthSession {
public:
    explicit AnonSession(const Request& request) : AuthSession(request) {}
    ~AnonSession() override;
};
