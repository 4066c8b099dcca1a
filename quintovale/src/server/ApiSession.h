#pragma once
// The session of an HTTP request that authenticates with an API key sent as
// a bearer token.
//
// So far no key is known to the server (the stored keys come with the API
// key objects): every well-formed key counts as a failed authentication of
// the peer and is refused, after the block check.

#include "server/AuthSession.h"

class HttpRequest;

class ApiSession : public AuthSession {
public:
    explicit ApiSession(const HttpRequest& request);
    ~ApiSession() override;
};
