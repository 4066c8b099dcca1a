#pragma once
// The session of a control-protocol request that a command-line tool sends
// for a shell user of a managed host (the request field "username").
//
// So far no shell user maps to a panel user (the mapping comes with the
// hosting contracts): every request is refused.

#include "server/AuthSession.h"

class QvcpRequest;

class CliSession : public AuthSession {
public:
    explicit CliSession(const QvcpRequest& request);
    ~CliSession() override;
};
