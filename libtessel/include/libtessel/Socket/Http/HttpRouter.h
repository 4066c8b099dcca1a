#pragma once
// Chooses the handler of every parsed HTTP request and answers on its own
// what needs none: rewrites, redirects, 404, 405 with Allow, CORS preflight
// and 411. Installed on each connection as its header-ready callback
// (preflightRoute) and its request-complete callback (completeRoute).
//
// Threads: the routes and rules are registered on one thread before the
// server accepts connections and never change afterwards, so routing reads
// them without a lock. route and the two hooks run on the loop thread; the
// invoker only queues the request, and a worker later calls execJobqueue
// with it once per invoker call.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRouterUriHandler.h"
#include "libtessel/Socket/Http/Router.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class HttpRequest;

class HttpRouter : public Router {
public:
    using Handler = std::function<void(HttpRequest&)>;
    using JsonHandler = std::function<void(HttpRequest&, nlohmann::json&)>;

    struct UriPath {
        std::map<std::string, UriPath> children;
        // Ascending by method number, which is also the order of Allow.
        std::map<Http::Method, HttpRouterUriHandler> handlers;
    };

    struct CorsUriPath {
        std::map<std::string, CorsUriPath> children;
        // Exact Origin values.
        std::list<std::string> origins;
    };

    // Without an invoker every route runs on the loop thread.
    explicit HttpRouter(std::function<void(HttpRequest&)> jobQueueInvoker);
    virtual ~HttpRouter();
    HttpRouter(const HttpRouter&) = delete;
    HttpRouter& operator=(const HttpRouter&) = delete;

    // A second registration for the same method and pattern replaces only
    // the handler of its own kind; the flag and the preflight handler of the
    // first registration stay.
    void addPath(Http::Method method, const std::string& pattern, bool useJobQueue, const Handler& handler,
        const Handler& preflightHandler = {});
    void addPath(Http::Method method, const std::string& pattern, bool useJobQueue, const JsonHandler& handler,
        const Handler& preflightHandler = {});

    void get(const std::string& pattern, bool useJobQueue, const Handler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::GET, pattern, useJobQueue, handler, preflightHandler);
    }
    void post(const std::string& pattern, bool useJobQueue, const Handler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::POST, pattern, useJobQueue, handler, preflightHandler);
    }
    void post(
        const std::string& pattern, bool useJobQueue, const JsonHandler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::POST, pattern, useJobQueue, handler, preflightHandler);
    }
    void patch(const std::string& pattern, bool useJobQueue, const Handler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::PATCH, pattern, useJobQueue, handler, preflightHandler);
    }
    void patch(
        const std::string& pattern, bool useJobQueue, const JsonHandler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::PATCH, pattern, useJobQueue, handler, preflightHandler);
    }
    void del(const std::string& pattern, bool useJobQueue, const Handler& handler, const Handler& preflightHandler = {})
    {
        addPath(Http::DELETE, pattern, useJobQueue, handler, preflightHandler);
    }

    // Replaces an earlier origin list of the same pattern.
    void corsAllowed(const std::string& pattern, std::list<std::string> origins);
    void corsAllowCredentials(bool allow) { corsCredentials = allow; }
    void corsAllowHeaders(std::string headers) { corsHeaders = std::move(headers); }

    // Below prefix, a path segment that fails its variable's pattern selects
    // no route (404) instead of being refused as malformed input (400).
    void unmatchedVariableIsNoRoute(std::string prefix) { noRoutePrefixes.push_back(std::move(prefix)); }

    // The first rule for a URI stays; the strings are moved from either way.
    void redirect(std::string& from, std::string& to, bool temporary);
    void rewrite(std::string& from, std::string& to);

    // Stores the matched entry in the request or throws Http::exception with
    // the answer. Loop thread.
    void route(HttpRequest& request);
    // The connection's callbacks: QUEUED when the request went to the
    // invoker, HANDLED when everything ran here; preflightRoute reports a
    // path no route takes as NO_ROUTE instead of throwing.
    Http::RouterStatus preflightRoute(HttpRequest& request);
    Http::RouterStatus completeRoute(HttpRequest& request);
    // Worker thread, once per invoker call.
    static void execJobqueue(HttpRequest& request);

    // Every registered method and pattern ("/a/{name:regex}/b"), ordered by
    // pattern and method; for listings and tests, not for routing.
    std::vector<std::pair<Http::Method, std::string>> routeList() const;

    // For the marker request of a plain HTTP request on a TLS port; an empty
    // target sends the client to the same host over https.
    static void handleNonSslRedirect(HttpRequest& request, const std::string& target);

private:
    template <typename F>
    void addEntry(Http::Method method, const std::string& pattern, bool useJobQueue, const F& handler,
        const Handler& preflightHandler, F HttpRouterUriHandler::*slot);
    static std::string methodList(const UriPath& node);
    // route() without the not-found exception: false when no route takes
    // the path. Every other refusal still throws.
    bool routeFound(HttpRequest& request);

    UriPath routes;
    CorsUriPath corsPaths;
    bool corsCredentials = false;
    std::string corsHeaders;
    std::map<std::string, std::pair<std::string, bool>> redirects;
    std::map<std::string, std::string> rewrites;
    std::vector<std::string> noRoutePrefixes;
    std::function<void(HttpRequest&)> jobQueueInvoker;
};
