#pragma once
// The agent's side of mail sending limits: the relays between the panel
// and the local service "policy" (qvpolicyd), on the agent's loop thread.
// Each relayed packet is a new one with the command and data unchanged and
// no task id, in both directions; the agent does not look into the data.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class PolicyHandler {
public:
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);
    // Panel to qvpolicyd; without the service connected the panel gets
    // the command's ".status" with success false and the request's "mail".
    static void forwardToPolicyD(QvcpRequest& request, nlohmann::json& data);
    // qvpolicyd to the panel.
    static void forwardToServer(QvcpRequest& request, nlohmann::json& data);
};
