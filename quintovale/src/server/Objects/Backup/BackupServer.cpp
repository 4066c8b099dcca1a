#include "server/Objects/Backup/BackupServer.h"

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

namespace Objects {

void BackupServer::handleConnected(QvcpRequest& request, nlohmann::json&)
{
    Server::Ptr server = Server::get(request);
    server->qvServiceConnected("backup", true);
    DB::Connection conn = DbPool::getConnection();
    Backup::cancelAutomated(conn, server->getId(), "qvbackup service not connected");
}

void BackupServer::handleDisconnected(QvcpRequest& request, nlohmann::json&)
{
    Server::get(request)->qvServiceConnected("backup", false);
}

} // namespace Objects
