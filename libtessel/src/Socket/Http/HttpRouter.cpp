/*
 * Maps a request's method and path to a handler and runs it, at once or through the job queue.
 * Paths sit in a tree of segments, with a second tree for the origins allowed per path; the
 * rewrite and redirect tables are consulted before either. preflightRoute comes first and
 * completeRoute second, and each looks the route up if the request has none yet. execJobqueue
 * later runs what was queued and tells the two phases apart by a flag on the request. Register
 * paths before serving, since requests keep pointers into the tree.
 */
#include "libtessel/Socket/Http/HttpRouter.h"

#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

HttpRouter::HttpRouter(std::function<void(HttpRequest&)> jobQueueInvoker)
    : jobQueueInvoker(std::move(jobQueueInvoker))
{
}

HttpRouter::~HttpRouter() = default;

// The member pointer slot picks which handler field is set, so both addPath overloads share this
// code.
template <typename F>
void HttpRouter::addEntry(Http::Method method, const std::string& pattern, bool useJobQueue, const F& handler,
    const Handler& preflightHandler, F HttpRouterUriHandler::*slot)
{
    UriPath& node = getUriPath(pattern, 0, routes);
    auto it = node.handlers.find(method);
    if (it == node.handlers.end()) {
        HttpRouterUriHandler entry;
        entry.*slot = handler;
        entry.useJobQueue = useJobQueue;
        entry.preflightHandler = preflightHandler;
        node.handlers.emplace(method, std::move(entry));
    } else {
        // An entry that exists already has just this field replaced: its job queue flag and
        // preflight handler stay as first registered. One entry can therefore hold a plain and a
        // JSON handler.
        it->second.*slot = handler;
    }
}

void HttpRouter::addPath(Http::Method method, const std::string& pattern, bool useJobQueue, const Handler& handler,
    const Handler& preflightHandler)
{
    addEntry(method, pattern, useJobQueue, handler, preflightHandler, &HttpRouterUriHandler::handler);
}

void HttpRouter::addPath(Http::Method method, const std::string& pattern, bool useJobQueue,
    const JsonHandler& handler, const Handler& preflightHandler)
{
    addEntry(method, pattern, useJobQueue, handler, preflightHandler, &HttpRouterUriHandler::jsonHandler);
}

// routeFound compares origins as whole strings, so each must be spelled as browsers send it,
// scheme included. A second call for the same pattern replaces the list.
void HttpRouter::corsAllowed(const std::string& pattern, std::list<std::string> origins)
{
    getUriPath(pattern, 0, corsPaths).origins = std::move(origins);
}

// Leaves the caller's target string empty. The first redirect for a path wins: try_emplace ignores
// a later one.
void HttpRouter::redirect(std::string& from, std::string& to, bool temporary)
{
    std::string target = std::move(to);
    to.clear();
    redirects.try_emplace(from, std::move(target), temporary);
}

// Both strings are emptied, even when the path already has a rewrite and the new one is ignored.
void HttpRouter::rewrite(std::string& from, std::string& to)
{
    std::string key = std::move(from);
    std::string replacement = std::move(to);
    from.clear();
    to.clear();
    rewrites.try_emplace(std::move(key), std::move(replacement));
}

std::vector<std::pair<Http::Method, std::string>> HttpRouter::routeList() const
{
    std::vector<std::pair<Http::Method, std::string>> out;
    // A lambda cannot call itself by name, so walk receives itself as its first argument. Handlers
    // at the root come out with an empty path, those below segments "a" and "b" with "/a/b".
    auto walk = [&out](auto& self, const UriPath& node, const std::string& path) -> void {
        for (const auto& entry : node.handlers)
            out.emplace_back(entry.first, path);
        for (const auto& [segment, child] : node.children)
            self(self, child, path + "/" + segment);
    };
    walk(walk, routes, "");
    return out;
}

// The text serves both the Allow header of a 405 and the Access-Control-Allow-Methods header of a
// CORS preflight answer.
std::string HttpRouter::methodList(const UriPath& node)
{
    std::string list;
    for (const auto& entry : node.handlers) {
        if (!list.empty())
            list += ", ";
        list += Http::methodNames.at(entry.first);
    }
    return list;
}

void HttpRouter::route(HttpRequest& request)
{
    if (!routeFound(request))
        throw Http::exception(Http::NOT_FOUND, "");
}

// Returns false when no path matches, or when an invalid path starts with one of noRoutePrefixes.
// A path that matches but cannot be served leaves by an exception carrying the status and headers
// for the answer. On success the request holds its route.
bool HttpRouter::routeFound(HttpRequest& request)
{
    // Rewriting comes first, so the redirect table and the tree both see the new URI. The result
    // is not looked up for a further rewrite.
    auto rewritten = rewrites.find(request.getUri());
    if (rewritten != rewrites.end())
        request.setUri(rewritten->second);

    auto redirected = redirects.find(request.getUri());
    if (redirected != redirects.end()) {
        const std::string& target = redirected->second.first;
        throw Http::exception(redirected->second.second ? Http::FOUND : Http::MOVED_PERMANENTLY, "",
            {{"Location", target}, {"Refresh", "0; url=" + target}});
    }

    try {
        const UriPath* node = findUriPath(request.getUri(), 0, routes, request.getUriVars());
        if (!node)
            return false;

        const Http::Method method = request.getMethod();
        auto entry = node->handlers.find(method);
        // HEAD falls back to the GET handler; HttpResponse then drops the body when it writes the
        // answer.
        if (entry == node->handlers.end() && method == Http::HEAD)
            entry = node->handlers.find(Http::GET);

        const std::string& origin = request.getHeader("origin");
        if (!origin.empty()) {
            // The origin lookup gets a map of its own, to keep it away from the variables of the
            // route lookup in the request.
            std::map<std::string, std::string> scratch;
            const CorsUriPath* cors = findUriPath(request.getUri(), 0, corsPaths, scratch);
            if (cors && std::find(cors->origins.begin(), cors->origins.end(), origin) != cors->origins.end())
                request.setCorsChecked(true);
        }

        if (entry == node->handlers.end()) {
            const std::string allowed = methodList(*node);
            // Reached when the path has no OPTIONS handler of its own. The origin check has to
            // come before this, since its result decides between a 204 with the CORS headers and a
            // 405.
            if (method == Http::OPTIONS && request.isCorsChecked()) {
                std::map<std::string, std::string> headers{
                    {"Access-Control-Allow-Methods", allowed},
                    {"Access-Control-Max-Age", "86400"},
                };
                if (corsCredentials)
                    headers.emplace("Access-Control-Allow-Credentials", "true");
                if (!corsHeaders.empty())
                    headers.emplace("Access-Control-Allow-Headers", corsHeaders);
                throw Http::exception(Http::NO_CONTENT, "", std::move(headers));
            }
            // With the count at 0, HttpResponse::writeHead announces "Connection: close" to an
            // HTTP/1.x client.
            request.getConnection<HttpConnection>().setKeepaliveCount(0);
            throw Http::exception(Http::METHOD_NOT_ALLOWED, "", {{"Allow", allowed}});
        }

        // A length of 0 passes: an empty body that is announced still tells where the next request
        // starts.
        if ((method == Http::POST || method == Http::PATCH || method == Http::PUT)
            && request.getContentLength() == -1) {
            // No body is read for this request, so the connection cannot
            // find the start of the next one.
            request.getConnection<HttpConnection>().setKeepaliveCount(0);
            throw Http::exception(Http::LENGTH_REQUIRED, "");
        }

        // The tree never changes after start-up, so the pointer stays valid.
        request.setRoute(const_cast<HttpRouterUriHandler*>(&entry->second));
        return true;
    } catch (const Router::internalException& e) {
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, e.what());
    } catch (const Router::invalidInputException& e) {
        const std::string& uri = request.getUri();
        // For these prefixes a path the tree rejects counts as not found, which route turns into a
        // 404 and preflightRoute into NO_ROUTE, instead of a 400.
        for (const std::string& prefix : noRoutePrefixes)
            if (uri.compare(0, prefix.size(), prefix) == 0)
                return false;
        throw Http::exception(Http::BAD_REQUEST, e.what());
    }
}

// HANDLED also covers a route without a preflight handler, so the caller can go on to
// completeRoute either way.
Http::RouterStatus HttpRouter::preflightRoute(HttpRequest& request)
{
    if (!request.getRoute() && !routeFound(request))
        return Http::NO_ROUTE;
    const HttpRouterUriHandler& entry = *request.getRoute();
    if (entry.preflightHandler) {
        if (entry.useJobQueue && jobQueueInvoker) {
            // Set before the hand-over, because a worker may start at once and execJobqueue reads
            // the flag to choose the handler.
            request.setPreflightPhase(true);
            jobQueueInvoker(request);
            return Http::QUEUED;
        }
        HttpConnection::runHandler(request, {}, {}, entry.preflightHandler);
    }
    return Http::HANDLED;
}

// Unlike preflightRoute, a path without a route ends in a 404 exception here, not in a NO_ROUTE
// result.
Http::RouterStatus HttpRouter::completeRoute(HttpRequest& request)
{
    if (!request.getRoute())
        route(request);
    const HttpRouterUriHandler& entry = *request.getRoute();
    if (entry.useJobQueue && jobQueueInvoker) {
        request.setPreflightPhase(false);
        // Its worker asks whether the client is still there before a read
        // runs (see execJobqueue).
        request.noteHandOff();
        jobQueueInvoker(request);
        return Http::QUEUED;
    }
    HttpConnection::runHandler(request, entry.handler, entry.jsonHandler, {});
    return Http::HANDLED;
}

void HttpRouter::execJobqueue(HttpRequest& request)
{
    const HttpRouterUriHandler* entry = request.getRoute();
    if (!entry) {
        Log::log(Log::EMERG, 0, nullptr, 0, "did not find a handler -> ignoring request.");
        request.getConnection<HttpConnection>().finish(request);
        return;
    }
    if (request.isPreflightPhase()) {
        // Cleared before the handler runs, so that the request's next pass through the queue
        // reaches the main handler.
        request.setPreflightPhase(false);
        HttpConnection::runHandler(request, {}, {}, entry->preflightHandler);
        return;
    }
    // A read whose client left while it waited for a worker (a browser
    // drops the request of the search text before, for instance) is not
    // run: its answer could reach no one, and it would hold the worker and
    // the database from the requests that follow. A change is carried out
    // all the same: the client sent it complete and may count on it.
    const Http::Method method = request.getMethod();
    if ((method == Http::GET || method == Http::HEAD) && request.clientGone()) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "client gone before its request ran");
        request.dropForGoneClient();
        // No handler is passed, so the route's own code does not run, yet the request still goes
        // through runHandler like the others.
        HttpConnection::runHandler(request, {}, {}, {});
        return;
    }
    HttpConnection::runHandler(request, entry->handler, entry->jsonHandler, {});
}

// An empty target means the URL is built from the host and port the client addressed. Port "8443"
// adds ":8443", while "443" is the default of https and adds nothing.
void HttpRouter::handleNonSslRedirect(HttpRequest& request, const std::string& target)
{
    HttpError error(request, Http::BAD_REQUEST,
        "You're speaking plain HTTP to a TLS/SSL-enabled server port. Please use HTTPS.", nullptr);
    std::string url = target;
    if (url.empty()) {
        const std::string host = request.getServerName();
        url = "https://";
        // A Host header keeps the brackets of an IPv6 literal; the socket's
        // own address has none.
        const bool bare6 = host.find(':') != std::string::npos && host.front() != '[';
        url += bare6 ? "[" + host + "]" : host;
        if (request.getAddressedPort() != "443")
            url += ":" + request.getAddressedPort();
        url += "/";
    }
    error.addHeader("Location", url);
    // Browsers follow Location with a 3xx status; on this 400 it is Refresh that takes them to the
    // HTTPS address.
    error.addHeader("Refresh", "0; url=" + url);
    request.answer(error);
}
