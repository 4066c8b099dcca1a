#pragma once
// The agent's commands for the web server: its listen and TLS
// configuration, a contract's virtual hosts and their disabling, the
// password files of protected directories, system configuration steps,
// HTTP domain-validation files and the removal of a deployed certificate. Each is a thin adapter to one function of QV.web;
// the scripts do the file work. Stateless; the handlers run on the agent's
// job-queue workers, each with its own worker's Lua state.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class WebHandler {
public:
    static void addRoutes(QvcpRouter& router);

    static void configure(QvcpRequest& request, nlohmann::json& data);
    static void vhostConfig(QvcpRequest& request, nlohmann::json& data);
    // Never answered: the outcome is in the log only.
    static void disableVhostConfig(QvcpRequest& request, nlohmann::json& data);
    static void deleteTls(QvcpRequest& request, nlohmann::json& data);
    // Never answered: the panel does not wait for it.
    static void updatePasswdFile(QvcpRequest& request, nlohmann::json& data);
    static void addValidation(QvcpRequest& request, nlohmann::json& data);
    static void delValidation(QvcpRequest& request, nlohmann::json& data);
    static void updateSysconfig(QvcpRequest& request, nlohmann::json& data);
};
