/*
 * Registers a GET route whose handler validates the query parameters, loads the client by its id
 * and compares redirect URI and response type with its registration. The values are collected into
 * one JSON object that the login page receives under the key "oauth". A failed check throws, so
 * the login page is not reached.
 */
#include "server/OAuth/OAuthFrontend.h"

#include "server/OAuth/OAuthClient.h"
#include "server/OAuth/OAuthToken.h"
#include "server/WebApp/Frontend.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace OAuth {

void Frontend::addRoutes(HttpRouter& router)
{
    router.addPath(Http::GET, (*cfg)["http_url_prefix"] + "/oauth/authorize", true,
                   HttpRouter::Handler(&Frontend::get));
}

void Frontend::get(HttpRequest& request)
{
    const std::string responseType = requireParam(request, "response_type", "^(code)$");
    const std::string redirect = requireWebUrl(request, "redirect_uri");
    const std::string clientId = requireParam(request, "client_id", "^[a-zA-Z0-9_-]{1,20}$");
    // The optional lets the client outlive the block, while the connection object ends with the
    // block, before the login page is built.
    std::optional<Client> client;
    {
        DB::Connection db = DbPool::getConnection();
        client.emplace(db, clientId);
    }
    if (!client->isValidRedirectUri(redirect))
        throw Http::exception(Http::BAD_REQUEST, "Invalid 'redirect_uri' (not registered)");
    if (!client->isValidResponseType(responseType))
        throw Http::exception(Http::BAD_REQUEST, "Invalid 'response_type' (not registered)");
    // Only S256 is offered (see the metadata): a "plain" challenge is the
    // verifier itself, so anyone who saw this request could redeem the code.
    const std::string method = requireParam(request, "code_challenge_method", "^(S256)$");
    // An S256 challenge is a 32-byte digest in unpadded base64url: 256 bits at 6 bits a character
    // give 43 characters.
    const std::string challenge = requireParam(request, "code_challenge", "^[a-zA-Z0-9_-]{43}$");
    const std::string resource = requireWebUrl(request, "resource");

    nlohmann::json oauth = {
        {"client_id", clientId},
        {"code_challenge", challenge},
        {"code_challenge_method", method},
        {"redirect_uri", redirect},
        {"resource", resource},
        {"response_type", responseType},
    };
    // Name and URI are optional in a registration; an empty one is left out instead of being
    // passed on as an empty string.
    if (!client->getClientName().empty())
        oauth["client_name"] = client->getClientName();
    if (!client->getClientUri().empty())
        oauth["client_uri"] = client->getClientUri();
    const std::string& state = request["state"];
    if (!state.empty())
        oauth["state"] = state;
    ::Frontend::login(request, {{"oauth", oauth}});
}

} // namespace OAuth
