#pragma once
// The extension programs the panel discovered and their named global
// configurations. A change is first handed to the program; only when it
// accepts does the panel store it. The handler parks the request (30
// seconds) and returns: the program's answer arrives as a job on the
// server job queue, which stores and answers. A configuration's password
// values are never part of an answer.

#include <nlohmann/json_fwd.hpp>

#include <string>

class EventLoop;
class HttpRequest;
class HttpRouter;
class QvServerJobQueue;
class QvcpHttpStorage;

namespace RestApi1 {

class Extensions {
public:
    // Without a queue and a loop (a router only for the route table) the
    // three changing routes answer 503 once the request passed its checks.
    static unsigned addRoutes(EventLoop* loop, QvServerJobQueue* queue, HttpRouter& router);

    static void list(HttpRequest& request);
    static void get(HttpRequest& request);
    static void getConfig(HttpRequest& request);
    static void addConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body);
    static void updateConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body);
    static void deleteConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request);

    // Answers the parked request unless the program accepted (true).
    static bool executionSuccessful(QvcpHttpStorage& parked, const std::string& language, bool ok,
                                    const nlohmann::json& result);
};

} // namespace RestApi1
