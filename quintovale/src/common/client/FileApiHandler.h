#pragma once
// The agent's commands for the file manager.
// Not part of this build yet: each command is answered with success false
// and "not part of this build".

class EventLoop;
class QvcpRouter;

class FileApiHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
