#include "server/WebApp/Routes.h"

#include "server/WebApp/App.h"
#include "server/OAuth/OAuthClient.h"

namespace Routes {

void addRoutes(HttpRouter& httpRouter, WebsocketRouter& websocketRouter, QvcpRouter&, QvServerJobQueue&, EventLoop&)
{
    App::addRoutes(httpRouter, websocketRouter);

    // The MCP endpoint and the authorization server.
    OAuth::addRoutes(httpRouter);
}

} // namespace Routes
