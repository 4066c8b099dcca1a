#include "agent/handlers/PolicyHandler.h"

#include "agent/AgentContext.h"
#include "agent/QvcpAnswer.h"
#include "agent/QvcpService.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

namespace {

void policyToPanel(QvcpPacket& packet)
{
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

} // namespace

void PolicyHandler::addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter)
{
    for (const char* action : {"set", "get", "remove"}) {
        const std::string cmd = std::string("policy.") + action;
        serverRouter.addCmd(cmd, false, forwardToPolicyD);
        serviceRouter.addCmd(cmd + ".status", false, forwardToServer);
    }
    serviceRouter.addCmd("policy.status", false, forwardToServer);
}

// A new packet without task id: the panel finds the mailbox of an answer
// by its address, and the daemon's own notices carry none either.
void PolicyHandler::forwardToPolicyD(QvcpRequest& request, nlohmann::json& data)
{
    try {
        client::Qvcp::toService("policy", QvcpPacket(request.getCmd(), data, 1));
    } catch (const std::exception& e) {
        // The panel learns of the failure under the address it asked about,
        // which is how it finds the mailbox.
        nlohmann::json answer{{"success", false}, {"detail", e.what()},
            {"mail", data.is_object() && data.contains("mail") ? data["mail"] : nlohmann::json()}};
        QvcpPacket packet(request, answer, ".status");
        policyToPanel(packet);
    }
}

void PolicyHandler::forwardToServer(QvcpRequest& request, nlohmann::json& data)
{
    QvcpSession::checkService(request, "policy");
    QvcpPacket packet(request.getCmd(), data, 1);
    policyToPanel(packet);
}
