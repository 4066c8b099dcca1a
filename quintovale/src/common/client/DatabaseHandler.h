#pragma once
// The agent's commands for customer databases.
// Not part of this build yet: each command is answered with success false
// and "not part of this build".

class EventLoop;
class QvcpRouter;

class DatabaseHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
    // Agent end: forgets what the handler keeps process-wide.
    static void cleanup();
};
