#pragma once
// The caller's own event log as a paged list.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class EventLogs {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
};

} // namespace RestApi1
