#pragma once
// The browser application's pages. Of them this build serves only a bare
// login page that hands its start-up data to the browser as window.$QV; the
// application's own scripts and styles are not part of it.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;

class Frontend {
public:
    // Answers the login page; extra is merged into the start-up data key by
    // key.
    static void login(HttpRequest& request, const nlohmann::json& extra);
};
