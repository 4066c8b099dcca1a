#pragma once
// The local agent process as far as this build has it: a managed child of
// the supervisor that stays root, connects to the panel server's internal
// control-protocol socket (the `server` setting) and idles until INT or TERM
// ends it. The agent's job handling replaces the idling.

#include "libtessel/Socket/ManagedChild.h"

#include <string>

class ClientChild : public ManagedChild {
public:
    ClientChild();
    ~ClientChild() override = default;

    void run() override;

    // The `server` setting with "#pid#" replaced by the supervisor's pid.
    static std::string serverAddress(const std::string& setting, int supervisorPid);
};
