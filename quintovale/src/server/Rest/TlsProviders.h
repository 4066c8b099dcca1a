#pragma once
// The certificate providers an API client can open accounts with: the
// enabled providers that registered with their module, the same for every
// caller with the TLS right. Read only.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class TlsProviders {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
};

} // namespace RestApi1
