#pragma once
// The caller's custom menu sections and their links: list, read, create,
// change and delete, always of the caller's own customer; and the check of
// a framed page's token, called by the outside application under its own
// API key, which answers who the panel user behind the token is.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class CustomLinks {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void listSections(HttpRequest& request);
    static void createSection(HttpRequest& request, nlohmann::json& body);
    static void getSection(HttpRequest& request);
    static void editSection(HttpRequest& request, nlohmann::json& body);
    static void deleteSection(HttpRequest& request);
    static void createLink(HttpRequest& request, nlohmann::json& body);
    static void getLink(HttpRequest& request);
    static void editLink(HttpRequest& request, nlohmann::json& body);
    static void deleteLink(HttpRequest& request);
    static void checkSession(HttpRequest& request, nlohmann::json& body);

    // How old a token may be, in seconds (72 hours).
    static constexpr uint64_t kTokenLifetime = 259200;
};

} // namespace RestApi1
