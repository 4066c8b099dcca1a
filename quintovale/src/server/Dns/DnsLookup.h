#pragma once
// The panel server process's resolver. Least form until the DNS subsystem
// lands here: lookups still go through the C library's resolver, so there
// is nothing to test at start or to release at the end.

#include "common/StandIn.h"

#include <string>

class DnsLookup {
public:
    static void init(const std::string& /*testHost*/, bool /*forceExternal*/)
    {
        notInBuildOnce("The panel's own DNS resolver (DnsLookup)");
    }
    static void cleanup() {}
};

class DnsCheck {
public:
    static void cleanup() {}
};
