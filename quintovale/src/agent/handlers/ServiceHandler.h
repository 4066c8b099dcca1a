#pragma once
// The agent's commands for systemd units. Monitoring goes through the
// agent's systemd client: the panel names the units to watch and hears of
// each change of their state as "systemd.unit.status.change". The unit
// state query, the unit log and unit control are not part of this build
// yet: they are answered with success false and "not part of this build".

class QvcpRouter;
class systemd;

class ServiceHandler {
public:
    // sd may be null (no client in this process): monitoring notices are
    // then taken without effect.
    static void addRoutes(QvcpRouter& router, systemd* sd);
};
