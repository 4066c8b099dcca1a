#pragma once
// The agent's commands for process lists: all processes of the host
// ("proclist.get") or those of one user ("proclist.user.get"), answered
// with {"success", "data"}; on the job queue.

class QvcpRouter;

class ProclistHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
