#pragma once
// The agent's commands on the logins of a web space: its virtual FTP
// accounts ("QV.ftp.add", "QV.ftp.update", "QV.ftp.del") and its system
// user ("QV.web.addAccount", "QV.web.updateAccount",
// "QV.web.deleteAccount"). Each refuses the names the agent never touches,
// calls one function of the system's Lua scripts and answers
// "<command>.status".

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class FtpAccountHandler {
public:
    static void addRoutes(QvcpRouter& router);

    static void addFtpUser(QvcpRequest& request, nlohmann::json& data);
    static void editFtpUser(QvcpRequest& request, nlohmann::json& data);
    static void deleteFtpUser(QvcpRequest& request, nlohmann::json& data);
    static void addWebAccount(QvcpRequest& request, nlohmann::json& data);
    static void editWebAccount(QvcpRequest& request, nlohmann::json& data);
    static void deleteWebAccount(QvcpRequest& request, nlohmann::json& data);
};
