#pragma once
// The OAuth token endpoint: an authorization code with its PKCE verifier
// becomes an access token and a refresh token, and a refresh token becomes
// a new pair (the old one is used up). Clients do not authenticate here;
// holding the code with its verifier, or the refresh token, is the proof.

#include <string>

class HttpRequest;
class HttpRouter;

namespace OAuth {

// The prefix of codes, tokens and client ids.
inline constexpr const char* kTokenPrefix = "qv_";
// Codes, tokens and client ids draw from this alphabet.
inline constexpr const char* kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
// A web URL as clients register them (length checked apart).
extern const char* const kWebUrlPattern;

// A parameter that must be there and match the pattern: Http::exception
// 400 "Parameter '<name>' missing" or the invalid-value text otherwise.
const std::string& requireParam(const HttpRequest& request, const char* name, const char* pattern);
// The same for a web URL of at most 200 bytes.
const std::string& requireWebUrl(const HttpRequest& request, const char* name);

class Token {
public:
    Token() = delete;

    static void addRoutes(HttpRouter& router);
    static void post(HttpRequest& request);

    // The S256 challenge of a verifier.
    static std::string s256(const std::string& verifier);
    // The prefix and 30 random characters.
    static std::string draw();
};

} // namespace OAuth
