#pragma once
// Backup schedules as the panel server's minute timer runs them. Least form
// until the backup objects land here: no schedule exists yet.

class QvServerJobQueue;

namespace Objects {

class BackupSchedule {
public:
    // Queues one run of the due schedules.
    static void runCron(QvServerJobQueue&) {}
};

} // namespace Objects
