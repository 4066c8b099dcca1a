#pragma once
// The agent's side of mail sending limits: the relays between the panel
// and the local service "policy" (qvpolicyd), both ways as new packets
// without task id. A request the daemon cannot take (not connected) is
// answered here, with the request's address. Loop thread.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class PolicyHandler {
public:
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);
    static void forwardToPolicyD(QvcpRequest& request, nlohmann::json& data);
    static void forwardToServer(QvcpRequest& request, nlohmann::json& data);
};
