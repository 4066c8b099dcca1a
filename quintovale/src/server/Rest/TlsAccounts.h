#pragma once
// The caller's customer's accounts at certificate providers: list, read,
// register (the provider's module creates the account), edit the comment,
// remove (with or without deactivating it at the provider). Registering
// and deactivating park the request until the module run has ended; its
// completion finds the request again by task id only.
//
// No answer carries an account object or any part of its key.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class TlsAccounts {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
