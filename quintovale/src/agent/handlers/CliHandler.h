#pragma once
// The command line's service "cli": its hello, its commands (run by the
// process-wide CliCmdRouter) and the panel's answers to forwarded ones.

class QvcpRouter;

class CliHandler {
public:
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);
};
