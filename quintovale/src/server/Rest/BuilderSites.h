#pragma once
// The site-builder sites of a hosting account: list, read, create, change
// and delete them, and open one in the site builder. A site is named by its
// host; creating or changing one points that host at the builder. The
// handlers commit the rows and answer; the extension's work starts after
// the commit and reports through the site's status. Opening a site parks
// the request until the extension gives the editor's address.

#include <nlohmann/json_fwd.hpp>

#include <string>

class EventLoop;
class HttpRequest;
class HttpRouter;
class QvServerJobQueue;

namespace RestApi1 {

class BuilderSites {
public:
    // Without a job queue and loop (a process that runs no extension
    // programs) the stored rows are still served; no work is started and
    // opening a site answers 503.
    static unsigned addRoutes(HttpRouter& router, QvServerJobQueue* queue, EventLoop* loop);
    static void list(HttpRequest& request);
    static void get(HttpRequest& request);
    static void create(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request, nlohmann::json& body);
    static void edit(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request, nlohmann::json& body);
    static void remove(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request);
    static void open(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request);
};

// Whether an address the extension gave may go to a person's browser: an
// http or https URL with a host and no user information, of printable
// characters only.
bool builderUrlAllowed(const std::string& url);

} // namespace RestApi1
