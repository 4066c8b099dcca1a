#pragma once
// The agent's commands for live statistics and process-list views.
// Not part of this build yet: each command is answered with success false
// and "not part of this build".

class EventLoop;
class QvcpRouter;

class Live {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
    // Agent end: deletes the timers of the live views.
    static void cleanup();
};
