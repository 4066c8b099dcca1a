#pragma once
// The endpoint of Model Context Protocol clients, protected by OAuth access
// tokens: the protected-resource metadata that sends clients to the panel's
// authorization server, and an acknowledgement for authenticated requests.
// Every authentication failure gets the same bearer challenge, so clients
// learn where to obtain a token and nothing about why they were refused.

#include <nlohmann/json_fwd.hpp>

#include <string>

class HttpRequest;
class HttpRouter;

namespace Mcp {

class Mcp {
public:
    Mcp() = delete;

    static void addRoutes(HttpRouter& router);
    static void metadata(HttpRequest& request);
    static void handler(HttpRequest& request);
    // The protected resource: server URL, prefix and "/mcp".
    static std::string resource(const HttpRequest& request);
    // Where its metadata document lies.
    static std::string metadataUrl(const HttpRequest& request);
};

} // namespace Mcp
