#pragma once
// The panel's JSON interface for API clients and the browser front end:
// every resource registers its routes once at start, before the event loop
// runs, and its handlers run on the server job queue. The helpers here are
// what the resources share.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class EventLoop;
class HttpRequest;
class HttpRouter;
class QvcpRouter;
class QvServerJobQueue;
class QvcpRequest;

namespace RestApi1 {

// Registers the routes and agents' answer commands of every resource, one
// resource installer after another; `installed`, when given, is told each
// installer's name once its routes are in.
void addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter, QvServerJobQueue* jobQueue, EventLoop* loop,
    const std::function<void(const char* installer)>& installed = {});
// How many routes addRoutes registered (for the start-up log and tests).
unsigned routeCount();

// The show flags the request names in "show"; 400 "Unrecognized show
// flag: " for one not offered.
std::map<std::string, bool> parseShow(const HttpRequest& request, const std::vector<std::string>& allowed);

// "page" and "count" as the lists accept them: decimal digits only, a page
// size of at most maxPageSize and a page whose first row lies within 32
// bits; 400 "Invalid value for '<name>'" otherwise.
void checkPaging(const HttpRequest& request);
constexpr uint32_t maxPageSize = 10000;

// The answers every resource gives.
void answerData(HttpRequest& request, const nlohmann::json& data);
// The same, taking the data over instead of copying it into the answer.
void answerData(HttpRequest& request, nlohmann::json&& data);
void answerSuccess(HttpRequest& request);
// 201 with the new object's address (path below "/api/v1/").
void answerCreated(HttpRequest& request, const std::string& path, const nlohmann::json* data = nullptr);
void answerNoContent(HttpRequest& request);

// The URL prefix read at route installation, followed by "/api/v1".
const std::string& apiPrefix();

// URI-variable patterns shared by the resources.
namespace Pattern {
extern const char* const id;
extern const char* const serverId;
extern const char* const account;
extern const char* const printable50;
} // namespace Pattern

// The end of a request parked for an agent command whose answer goes to the
// client unchanged: registered (loop thread) for "<command>.status". A
// successful answer is passed on whole with 200; a failed one is the
// agent's failure, 502: a text the agent is known to say is shown in the
// caller's language, any other detail goes to the log only and the caller
// reads "Error while handling request". An
// answer for no parked request throws "Qvcp-Task not found: <id>", which
// the control-protocol router answers to the agent.
void qvcp2Http(QvcpRequest& answer, nlohmann::json& data);

} // namespace RestApi1
