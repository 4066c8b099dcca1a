/*
 * Authenticates a bearer request on construction and erases its session storage on destruction.
 */
#include "server/OAuth/OAuthSession.h"

namespace OAuth {

Session::Session(const HttpRequest& request) : BearerSession(request)
{
    authenticate(request, KEY_OAUTH);
}

Session::~Session()
{
    eraseStorage(_sessionNumber);
}

} // namespace OAuth
