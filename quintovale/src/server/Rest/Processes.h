#pragma once
// The processes that run as a contract's system user on its web server,
// asked of that server's agent; the agent's answer is passed on as it came.

class HttpRequest;
class HttpRouter;
class QvcpRouter;

namespace RestApi1 {

class Processes {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void getProcesses(HttpRequest& request);
};

} // namespace RestApi1
