#pragma once
// The caller's hosting plans: the list.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Templates {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
};

} // namespace RestApi1
