#pragma once
// The host's process table as JSON arrays, read straight from /proc: one
// object per process with "pid", "cmd", "cmdline", "virtKb", "resKb",
// "euser", "egroup", "ruser", "rgroup", "utime" and "stime". No state; any
// thread. A process that ends while the table is read is simply missing.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <sys/types.h>

class ProcList {
public:
    // Without kernel threads, the children of kthreadd (process 2) are left
    // out; kthreadd itself stays.
    static nlohmann::json get(bool includeKernelThreads);
    // The processes whose real user is uid.
    static nlohmann::json getByUid(uid_t uid);
    // Unknown names end in the lookup's exception.
    static nlohmann::json getByUsername(const std::string& name);
};
