#pragma once
// The agent's commands for the panel's settings on the agent.
// Not part of this build yet: each command is answered with success false
// and "not part of this build".

class EventLoop;
class QvcpRouter;

class SettingsHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
