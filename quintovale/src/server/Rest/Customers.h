#pragma once
// The customers below the caller's customer: the list, the next free
// customer number, creating, reading, changing and deleting one, its event
// log, the change of one of its users by an administrator and that user's
// login information. Customers are addressed by customer number.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Customers {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void create(HttpRequest& request, nlohmann::json& body);
    static void getDetails(HttpRequest& request);
    static void update(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
    static void getAccountList(HttpRequest& request);
    static void getLogList(HttpRequest& request);
    static void updateUser(HttpRequest& request, nlohmann::json& body);
    // The data for a new customer: the next free customer number.
    static void showNew(HttpRequest& request);
    static void getLoginInfoMail(HttpRequest& request);
    static void sendLoginInfoMail(HttpRequest& request, nlohmann::json& body);
};

} // namespace RestApi1
