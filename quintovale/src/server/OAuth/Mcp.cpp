#include "server/OAuth/Mcp.h"

#include "server/OAuth/OAuthSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

namespace Mcp {

namespace {

const char kWellKnown[] = "/.well-known/oauth-protected-resource";

std::string prefix()
{
    return (*cfg)["http_url_prefix"];
}

} // namespace

std::string Mcp::resource(const HttpRequest& request)
{
    return request.getServerUrl("http") + prefix() + "/mcp";
}

std::string Mcp::metadataUrl(const HttpRequest& request)
{
    return request.getServerUrl("http") + kWellKnown + prefix() + "/mcp";
}

void Mcp::addRoutes(HttpRouter& router)
{
    // A plain handler: the body is not the endpoint's business, and a
    // client without a token learns of the challenge whatever it sent.
    router.addPath(Http::POST, prefix() + "/mcp", true, HttpRouter::Handler(&Mcp::handler));
    router.addPath(Http::GET, std::string(kWellKnown) + prefix() + "/mcp", false, HttpRouter::Handler(&Mcp::metadata));
}

void Mcp::metadata(HttpRequest& request)
{
    const nlohmann::json doc = {
        {"resource", resource(request)},
        {"authorization_servers", nlohmann::json::array({request.getServerUrl("http")})},
        {"scopes_supported", nlohmann::json::array({"mcp:read", "mcp:tools"})},
        {"bearer_methods_supported", nlohmann::json::array({"header"})},
    };
    request.answer(HttpResponseJson(request, doc, Http::OK));
}

void Mcp::handler(HttpRequest& request)
{
    try {
        OAuth::Session session(request);
    } catch (const Http::exception& e) {
        if (e.status() != Http::UNAUTHORIZED)
            throw;
        HttpResponse challenge(request);
        challenge.setStatus(Http::UNAUTHORIZED);
        challenge.addHeader("WWW-Authenticate", "Bearer resource_metadata=\"" + metadataUrl(request) + "\"");
        request.answer(challenge);
        return;
    }
    // The acknowledgement does not depend on the body, which is never
    // parsed: nothing a client sends there can cost more than its reading.
    request.answer(HttpResponseJson(request, {{"status", "success"}, {"message", "This is a dummy response."}},
                                    Http::OK));
}

} // namespace Mcp
