#pragma once
// Shared by the child-process tests: running a loop until a condition holds
// (the suite's one loop runner, with a deadline so that a lost event fails
// the test instead of hanging it) and the process's resident memory.

#include "SocketTestSupport.h"
#include "TestSupport.h"

#include <fstream>
#include <string>
#include <unistd.h>

namespace proctest {

using qvtest::runUntil;

// Resident memory of this process in bytes.
inline long residentBytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace proctest
