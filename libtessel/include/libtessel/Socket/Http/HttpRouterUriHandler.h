#pragma once
// One method of one route: the handlers the router found for a request. The
// HTTP connection reads it to tell whether a route streams its body through a
// preflight handler; HttpConnection::runHandler decides which handler runs.

#include <nlohmann/json_fwd.hpp>

#include <functional>

class HttpRequest;

struct HttpRouterUriHandler {
    std::function<void(HttpRequest&)> handler;
    std::function<void(HttpRequest&, nlohmann::json&)> jsonHandler;
    bool useJobQueue = false;
    // Runs as soon as the head is read, before the body.
    std::function<void(HttpRequest&)> preflightHandler;
};
