#pragma once
// The agent's live views: while the panel has one open, operating-system
// statistics ("STATS.live", processor ticks since the previous push) or the
// processes of one user ("proclist.live") go to it twice a second. A view
// is known by the task id of its enable request; disable ends it.
//
// Threads: the commands and the timers run on the loop thread only.

class EventLoop;
class QvcpRouter;

class Live {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
    // Agent end: deletes the timers of the live views.
    static void cleanup();
};
