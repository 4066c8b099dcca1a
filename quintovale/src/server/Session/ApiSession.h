#pragma once
// Sessions of HTTP requests that authenticate with a bearer token from the
// API-key table: ApiSession for API keys (rows of type 0, the REST API and
// the endpoints that take a key; an OAuth access token of type 1 is taken
// there too when it was granted for the requested resource), and the common
// road that the OAuth-token session (rows of type 1) shares with it.

#include "server/Session/AuthSession.h"

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

class HttpRequest;

class BearerSession : public AuthSession {
public:
    // The row kinds of the key table.
    enum KeyType : uint8_t {
        KEY_API = 0,
        KEY_OAUTH = 1,
    };

protected:
    explicit BearerSession(const HttpRequest& request);
    // Reads the bearer token, checks it against rows of the type and fills
    // the identity; throws Http::exception on every refusal. An OAuth token
    // is also checked for its expiry and for the resource it was granted
    // for.
    void authenticate(const HttpRequest& request, KeyType type);

private:
    // The steps from the peer's block check to the use count, on the
    // connection's open transaction.
    void checkKey(DB::Connection& db, const HttpRequest& request, KeyType type, const std::string& stored);
};

class ApiSession : public BearerSession {
public:
    explicit ApiSession(const HttpRequest& request);
    ~ApiSession() override;
};
