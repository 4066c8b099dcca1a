#pragma once
// The countries that contacts may name, in the caller's language, with the
// caller's own country marked.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Countries {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void get(HttpRequest& request);
};

} // namespace RestApi1
