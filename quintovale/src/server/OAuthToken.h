#pragma once
// The OAuth token endpoint: an authorization code with its PKCE verifier
// becomes an access token and a refresh token, and a refresh token becomes
// a new pair (the old one is used up). Clients do not authenticate here;
// holding the code with its verifier, or the refresh token, is the proof.

#include <cstdint>
#include <list>
#include <string>

namespace DB {
class Connection;
}
class HttpRequest;
class HttpRouter;

namespace OAuth {

// The prefix of codes, tokens and client ids.
inline constexpr const char* kTokenPrefix = "qv_";
// Codes, tokens and client ids draw from this alphabet.
inline constexpr const char* kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
// A web URL as clients register them (length checked apart).
extern const char* const kWebUrlPattern;

// A registered client as the token endpoint needs it: loaded by its public
// id, with its redirect URIs and response types.
struct RegisteredClient {
    uint64_t id = 0;
    std::string clientId;
    std::list<std::string> redirectUris;
    std::list<std::string> responseTypes;
};

class Token {
public:
    Token() = delete;

    static void addRoutes(HttpRouter& router);
    static void post(HttpRequest& request);

    // Http::exception 400 "Unknown 'client_id'" for an id not in use.
    static RegisteredClient loadClient(DB::Connection& db, const std::string& clientId);
    // The S256 challenge of a verifier.
    static std::string s256(const std::string& verifier);
    // The prefix and 30 random characters.
    static std::string draw();
};

} // namespace OAuth
