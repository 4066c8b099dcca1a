#pragma once
// The agent's side of mail sending limits: the relays between the panel
// and the local service "policy" (qvpolicyd), keeping task ids.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class PolicyHandler {
public:
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);
    static void forwardToPolicyD(QvcpRequest& request, nlohmann::json& data);
    static void forwardToServer(QvcpRequest& request, nlohmann::json& data);
};
