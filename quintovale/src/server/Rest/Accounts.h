#pragma once
// Hosting accounts: the list, the creation forms, reading, creating,
// changing, moving and removing one. The customers resource reaches the
// same handlers with a customer number.

#include <nlohmann/json_fwd.hpp>

#include <string>

class HttpRequest;
class HttpRouter;
class QvServerJobQueue;
namespace Objects {
class Customer;
}

namespace RestApi1 {

class Accounts {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request, const std::string& customerNumber);
    static void post(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber);
    static void patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber);
    static void del(HttpRequest& request, const std::string& customerNumber);
    static void move(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber);
    // The creation forms: the choices for a new account, database or
    // domain; customer narrows the domain form to that direct sub-customer.
    static void showNew(HttpRequest& request);
    static void showNewDb(HttpRequest& request);
    static void showNewDomain(HttpRequest& request, const Objects::Customer* customer);
    // The web space's traffic and a command run as its system user.
    static void webspaceTraffic(HttpRequest& request);
    static void webspaceExec(HttpRequest& request, nlohmann::json& body);
    // The site's preview: a new picture rendered in the background (204),
    // and a rendered picture by its name.
    static unsigned addScreenshotRoutes(HttpRouter& router, QvServerJobQueue* jobQueue);
    static void requestScreenshot(QvServerJobQueue* jobQueue, HttpRequest& request);
    static void fetchScreenshot(HttpRequest& request);
};

} // namespace RestApi1
