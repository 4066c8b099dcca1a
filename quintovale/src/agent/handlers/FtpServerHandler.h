#pragma once
// The agent's commands for the FTP server's configuration and its TLS
// certificate, carried out by the system's Lua scripts (QV.ftp.configure,
// QV.ftp.updateSSL). Static functions without state; each runs on a worker
// of the agent job queue in that worker's own Lua state.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class FtpServerHandler {
public:
    static void addRoutes(QvcpRouter& router);

    // "QV.ftp.configure": answered with the request's "server" and the
    // script's verdict, never with the request's revision.
    static void reconfigure(QvcpRequest& request, nlohmann::json& data);
    // "QV.ftp.updateSSL": never answered; the outcome is in the log.
    static void updateTls(QvcpRequest& request, nlohmann::json& data);
};
