#pragma once
// The panel's side of the command line: requests that a command-line client
// made on the panel's own host, relayed by the local agent.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

namespace Cli {

void addRoutes(QvcpRouter& router);

// Confirms the code of a browser's onboarding session on the command line:
// whoever can run a root command on the panel's host may set it up. Runs on
// the loop thread.
class Onboarding {
public:
    static void addRoutes(QvcpRouter& router);
    static void handler(QvcpRequest& request, const nlohmann::json& data);
};

} // namespace Cli
