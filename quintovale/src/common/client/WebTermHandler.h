#pragma once
// The agent's commands for web terminals.
// Not part of this build yet: each command is answered with success false
// and "not part of this build".

class EventLoop;
class QvcpRouter;

class WebTermHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
};
