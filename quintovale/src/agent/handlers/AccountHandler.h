#pragma once
// The agent's commands for the web spaces of hosting contracts: their
// group quotas and the programs run in them.

class QvcpRouter;

class AccountHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
