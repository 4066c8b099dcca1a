#pragma once
// The agent's commands for the web accounts of hosting contracts: the
// virtual host configuration through the Lua scripts and the group quotas
// of the web spaces; commands run in a web space are not part of this
// build yet.

class QvcpRouter;

class AccountHandler {
public:
    static void addRoutes(QvcpRouter& router);
};
