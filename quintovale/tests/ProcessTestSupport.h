#pragma once
// Shared by the child-process tests: running a loop until a condition holds,
// with a deadline so that a lost event fails the test instead of hanging it.

#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"

#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace proctest {

// Runs the loop until done() is true; false when the deadline passed first.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& done, double seconds = testsupport::kWaitSeconds)
{
    bool expired = false;
    EventWatcherTimer* deadline = loop.watchTimer(seconds, [&](int) { expired = true; }, false, true);
    while (!done() && !expired)
        loop.run();
    delete deadline;
    return done();
}

// Resident memory of this process in bytes.
inline long residentBytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace proctest
