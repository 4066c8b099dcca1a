#pragma once
// The agent's commands for systemd units: monitoring, state, logs and
// control.
// Not part of this build yet (the agent has no systemd client): the
// panel's monitoring notices are taken without effect, every other command
// is answered with success false and "not part of this build".

class QvcpRouter;

class ServiceHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
