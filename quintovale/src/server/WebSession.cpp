#include "server/WebSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"

WebSession::WebSession(const HttpRequest& request) : AuthSession(request)
{
    if (request["id"].empty())
        throw Http::exception(Http::UNAUTHORIZED, "Missing session id");
    throw Http::exception(Http::UNAUTHORIZED, "Invalid session id");
}

WebSession::~WebSession() = default;
