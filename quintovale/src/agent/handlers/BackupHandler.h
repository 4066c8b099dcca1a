#pragma once
// The agent's side of backups: the installation of the backup software
// through the Lua scripts, and the relays between the panel and the local
// service "backup" (qvbackup), keeping task ids.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class BackupHandler {
public:
    static void addRoutes(QvcpRouter& serverRouter);
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);
    static void forwardToBackup(QvcpRequest& request, nlohmann::json& data);
    static void forwardToServer(QvcpRequest& request, nlohmann::json& data);
};
