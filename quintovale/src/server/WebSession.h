#pragma once
// The session of a logged-in browser, named by the request parameter "id"
// and the cookie "id".
//
// So far no browser session can be made (the login comes with its own
// code): a request without an id is refused as such, any id as invalid.

#include "server/AuthSession.h"

class HttpRequest;

class WebSession : public AuthSession {
public:
    explicit WebSession(const HttpRequest& request);
    ~WebSession() override;
};
