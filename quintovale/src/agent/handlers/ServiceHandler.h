#pragma once
// The agent's commands for systemd units: the panel names the units to
// watch and hears of their present state and each change as
// "systemd.unit.status.change", asks for a unit's state and the last lines
// of its journal, and starts, stops, restarts or reloads it. Which units
// may be steered is the panel's to decide (it sends only the units of the
// services it manages on this host). A journal read is bounded in lines and
// bytes, since it runs on the loop thread and its answer is one packet.
//
// A host that systemd does not run (no system bus, or none yet) has its
// units steered by Debian's init scripts instead (QV.service of the Lua
// scripts), on the job queue: state, control and the first state of a
// watched unit. Such a host has no journal; a log request is answered with
// that reason and "httpStatus" 409, as is a control of a unit without an
// init script. The state of a watched unit is asked again after each
// configuration the agent carries out and on its report timer, since no
// systemd tells its changes.
//
// Threads: the handlers on the loop thread; the systemd client calls the
// callbacks there too. Answers queue on the panel connection while it is
// down and leave after the next login.

class QvClientJobQueue;
class QvcpRouter;
class systemd;

class ServiceHandler {
public:
    // sd may be null (no client in this process): the init scripts then
    // serve, through the queue's workers (a null queue: refused).
    static void addRoutes(QvcpRouter& router, systemd* sd, QvClientJobQueue* queue);
    // Without systemd, the watched units' init scripts are asked again on a
    // worker and each changed state is told: after the agent's own
    // configuration work and on its report timer. Any thread; a check that
    // waits already stands for this one.
    static void checkInitScriptStates();
};
