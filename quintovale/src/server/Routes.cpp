#include "server/Routes.h"

#include "server/App.h"
#include "server/Mcp.h"
#include "server/OAuthToken.h"

namespace Routes {

void addRoutes(HttpRouter& httpRouter, QvcpRouter&, QvServerJobQueue&, EventLoop&)
{
    App::addRoutes(httpRouter);

    // OAuth and MCP routes: the authorization server's remaining endpoints
    // (client registration, authorization) join these when they exist.
    OAuth::Token::addRoutes(httpRouter);
    Mcp::Mcp::addRoutes(httpRouter);
}

} // namespace Routes
