#pragma once
// Certificate jobs as the panel server process runs them at start and on its
// trigger. Least form until the certificate-job objects land here: no job
// is ever created yet, so there is nothing to reset or to work off; the log
// says so once.

#include "common/StandIn.h"

namespace DB {
class Connection;
}

namespace Objects {

class TlsJob {
public:
    // One pass over the pending jobs.
    static void checkPendingOperations(DB::Connection&) { notInBuildOnce("Certificate jobs (TlsJob)"); }
    // Clears the processing mark of jobs a stopped process left behind.
    static void resetJobs(DB::Connection&) { notInBuildOnce("Certificate jobs (TlsJob)"); }
};

} // namespace Objects
