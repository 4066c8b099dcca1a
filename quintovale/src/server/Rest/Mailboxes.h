#pragma once
// The mailboxes and forward addresses of the caller's contracts: the paged
// list, the form data for a new one (the mail domains the caller may use
// and what their mail servers offer), one mailbox with optional sections,
// creation, change and deletion. The mailbox object validates, stores and
// logs; after every committed change the mailbox's pending work goes to its
// mail server's agent when that agent is connected, otherwise it waits for
// the agent's next report. The answer never depends on that push.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Mailboxes {
public:
    static unsigned addRoutes(HttpRouter& router);
    // The list, or with "show" exactly "new" the form data.
    static void getList(HttpRequest& request);
    static void showNew(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
