#include "server/Routes.h"

#include "server/App.h"
#include "server/OAuthClient.h"

namespace Routes {

void addRoutes(HttpRouter& httpRouter, QvcpRouter&, QvServerJobQueue&, EventLoop&)
{
    App::addRoutes(httpRouter);

    // The MCP endpoint and the authorization server.
    OAuth::addRoutes(httpRouter);
}

} // namespace Routes
