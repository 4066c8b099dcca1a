#pragma once
// The stand-ins for work of subsystems not built yet whose callers go on
// (timers, start-up steps, the agent's statistics): each says once in the
// life of the process that its work is not done, so that the log tells the
// truth without filling up with it. Stand-ins whose caller waits for an
// answer throw instead (Objects::notInBuild).

#include "libtessel/Util/Log.h"

#include <mutex>
#include <set>
#include <string>

// Logs "<what>: not part of this build" at info level the first time a
// stand-in of that name runs in this process; later runs are silent.
// Any thread.
inline void notInBuildOnce(const char* what)
{
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!said.insert(what).second)
            return;
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "%s: not part of this build", what);
}
