#pragma once
// The authorization endpoint of the code flow: checks an authorization
// request against the registered client and answers the login page with the
// checked request, so that the user approves it by signing in. Failures are
// shown to the user and never sent to the client's redirect URI.

class HttpRequest;
class HttpRouter;

namespace OAuth {

class Frontend {
public:
    Frontend() = delete;

    static void addRoutes(HttpRouter& router);
    static void get(HttpRequest& request);
};

} // namespace OAuth
