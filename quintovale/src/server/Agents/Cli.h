#pragma once
// The panel's side of the command line: requests that a command-line client
// made on a server, relayed by that server's agent in the caller's name.
// An agent speaks for its own host only: whatever user it names, the answer
// covers nothing of another server.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>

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

// "cli.domains.get": the zones the named user has on the agent's server,
// those whose name holds the parameter "search" when it is given. Root's
// are those of every contract with its web space there; another user's
// those of the contract whose system account (with full shell access) it
// is on that server. Runs on a job-queue worker.
class Domains {
public:
    static void addRoutes(QvcpRouter& router);
    static void handler(QvcpRequest& request, const nlohmann::json& data);
};

// "cli.notify": root's notice for the panel's web clients, as text. That of
// the panel's own host reaches every web session; a managed server's only
// those whose user may see that server, so that a server's root speaks to
// nobody else's customers. Runs on the loop thread.
class Notify {
public:
    // The longest notice, in characters.
    static constexpr size_t kMaxLength = 1000;

    static void addRoutes(QvcpRouter& router);
    static void handler(QvcpRequest& request, const nlohmann::json& data);
};

} // namespace Cli
