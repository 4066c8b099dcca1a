#include "common/client/PolicyHandler.h"

#include "common/client/QvcpAnswer.h"
#include "common/client/QvcpService.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

void PolicyHandler::addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter)
{
    for (const char* cmd : {"policy.set", "policy.get", "policy.remove"})
        serverRouter.addCmd(cmd, false, forwardToPolicyD);
    for (const char* cmd : {"policy.status", "policy.set.status", "policy.get.status", "policy.remove.status"})
        serviceRouter.addCmd(cmd, false, forwardToServer);
}

void PolicyHandler::forwardToPolicyD(QvcpRequest& request, nlohmann::json& data)
{
    client::Qvcp::returnAnswer("policy", request, data);
}

void PolicyHandler::forwardToServer(QvcpRequest& request, nlohmann::json& data)
{
    QvcpSession::checkService(request, "policy");
    client::Qvcp::forward(request, data);
}
