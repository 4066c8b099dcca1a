#pragma once
// One URL for an outside monitoring system (a Nagios HTTP check): whether
// the panel answers and can use its database. No session; plain text; 200
// in every case, since such a check reads the body.
//
// Threads: a job-queue worker, as every REST route: while all of them are
// busy the check waits, so a slow answer shows an overloaded panel too.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class NagiosCheck {
public:
    NagiosCheck() = delete;
    // GET <http_url_prefix>/nagios-check, outside the API's own prefix.
    static unsigned addRoutes(HttpRouter& router);
    static void nagiosCheck(HttpRequest& request);
};

} // namespace RestApi1
