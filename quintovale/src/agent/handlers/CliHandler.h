#pragma once
// The command line's service "cli": its hello, its commands (run by the
// process-wide CliCmdRouter) and the panel's answers to forwarded ones.
// Everything on the loop thread.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class CliHandler {
public:
    static void addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter);

    // "domains list" and "domains get <name>": asked of the panel in the
    // caller's name (null: the answer comes later), else the usage.
    static nlohmann::json domains(const std::string& command, const std::vector<std::string>& args,
                                  QvcpRequest& request);
    static nlohmann::json domainsUsage(const std::string& message);
    // The panel's answer to a forwarded domain query, to the waiting client.
    static void domainsServerResponse(QvcpRequest& request, nlohmann::json& data);
};
