#pragma once
// The SSH public keys that may log in to a web space: the entries of
// .ssh/authorized_keys in the home of the contract's system user on its web
// server. The panel keeps no copy: each request becomes a QV.ssh.key.*
// command to that server's agent, parked until the agent answers (30 s),
// and the answer becomes the HTTP answer. Keys are addressed by the
// six-character identifier the agent lists with each entry.
//
// The HTTP handlers run on the server job queue; handleQvcpResponse runs on
// the loop thread. An answer is taken only from the agent the command went
// to: another agent cannot end, or read into, a request it was not asked.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvcpRequest;
class QvcpRouter;

namespace RestApi1 {

class SshKeys {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);

    static void list(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);

    static void handleQvcpResponse(QvcpRequest& request, nlohmann::json& body);
};

} // namespace RestApi1
