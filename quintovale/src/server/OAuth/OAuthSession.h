#pragma once
// The session of a request that presents an OAuth access token as a bearer
// token: the API-key road on token rows, and besides the token's expiry and
// the resource it was granted for. Only the MCP endpoint makes one.

#include "server/Session/ApiSession.h"

namespace OAuth {

class Session : public BearerSession {
public:
    explicit Session(const HttpRequest& request);
    ~Session() override;
};

} // namespace OAuth
