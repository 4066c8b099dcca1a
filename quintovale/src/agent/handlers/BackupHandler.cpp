/*
 * Relays backup commands both ways: what the panel sends goes to the local service "backup", and
 * that service's ".status" answers go back to the panel, while the installation alone runs as a
 * Lua command.
 */
#include "agent/handlers/BackupHandler.h"

#include "agent/handlers/support/HandlerUtils.h"
#include "agent/QvcpAnswer.h"
#include "agent/QvcpService.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

namespace {

const char* const kCommands[] = {"backup.init", "backup.check", "backup.list", "backup.backup", "backup.restore",
    "backup.delete", "backup.purge", "backup.cancel", "backup.remove"};

} // namespace

void BackupHandler::addRoutes(QvcpRouter& serverRouter)
{
    HandlerUtils::addLuaCmd(serverRouter, "QV.backup.install", "backup", "install", {}, true);
}

void BackupHandler::addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter)
{
    serviceRouter.addCmd("backup.status", false, forwardToServer);
    for (const char* cmd : kCommands) {
        serverRouter.addCmd(cmd, false, forwardToBackup);
        // For "backup.init" this adds "backup.init.status" on the service's side, the way back for
        // the command just added on the panel's side.
        serviceRouter.addCmd(std::string(cmd) + ".status", false, forwardToServer);
    }
}

void BackupHandler::forwardToBackup(QvcpRequest& request, nlohmann::json& data)
{
    client::Qvcp::returnAnswer("backup", request, data);
}

void BackupHandler::forwardToServer(QvcpRequest& request, nlohmann::json& data)
{
    // Comes first, so that the sender is checked against "backup" before the packet goes on.
    QvcpSession::checkService(request, "backup");
    client::Qvcp::forward(request, data);
}
