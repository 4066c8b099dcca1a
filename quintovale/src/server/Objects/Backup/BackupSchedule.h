#pragma once
// Backup schedules as the panel server's minute timer runs them. Least form
// until the backup objects land here: no schedule exists yet, which the log
// says once.

#include "common/StandIn.h"

class QvServerJobQueue;

namespace Objects {

class BackupSchedule {
public:
    // Queues one run of the due schedules.
    static void runCron(QvServerJobQueue&) { notInBuildOnce("Backup schedules (BackupSchedule)"); }
};

} // namespace Objects
