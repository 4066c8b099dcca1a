#pragma once
// The agent's DKIM keys of mail domains (QV.dkim.update): the Lua scripts
// install a domain's key under its selector, or remove the domain. No
// answer goes to the panel. Runs on the agent's job-queue workers.

#include <nlohmann/json.hpp>

class QvcpRequest;
class QvcpRouter;

class DkimHandler {
public:
    static void addRoutes(QvcpRouter& router);
    static void dkimUpdate(QvcpRequest& request, nlohmann::json& data);
};
