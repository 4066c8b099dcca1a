#pragma once
// The agent's name-server configuration (QV.dns.configure): the Lua
// scripts write and apply it; the answer confirms the revision and, when
// asked for, the switch to key-policy signing. Runs on the agent's
// job-queue workers.

#include <nlohmann/json.hpp>

class QvcpRequest;
class QvcpRouter;

class DnsServerHandler {
public:
    static void addRoutes(QvcpRouter& router);
    static void configure(QvcpRequest& request, nlohmann::json& data);
};
