#include "server/WebApp/Routes.h"

#include "server/WebApp/App.h"
#include "server/WebApp/Deferral.h"
#include "server/WebApp/Frontend.h"
#include "server/OAuth/OAuthClient.h"

namespace Routes {

void addRoutes(HttpRouter& httpRouter, WebsocketRouter& websocketRouter, QvcpRouter&, QvServerJobQueue& jobQueue,
               EventLoop& loop)
{
    App::Deferral::init(loop, jobQueue);
    Frontend::addRoutes(httpRouter);
    App::addRoutes(httpRouter, websocketRouter);

    // The MCP endpoint and the authorization server.
    OAuth::addRoutes(httpRouter);
}

} // namespace Routes
