#pragma once
// What the file manager's handlers share (WebspaceFiles.cpp,
// WebspaceFilesTransfer.cpp): the checks of the contract a request names,
// the parked request bound to the server it waits for, and the reading of
// the agent's answers. Private to the two files.

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/Http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class AuthSession;
class HttpRequest;
class QvcpHttpStorage;
class QvcpPacket;
class QvcpRequest;

namespace Objects {
class Account;
class Server;
} // namespace Objects

namespace RestApi1::FilesDetail {

// A peer's text in a log line: cut and made printable.
std::string logText(const std::string& text);

// 400 "Missing parameter '<name>'" when the request lacks it; 400 "Invalid
// value for '<name>'" when its value holds a NUL byte (which would cut the
// path short where the agent hands it to the system) or is longer than
// Files::maxPathLength.
void requirePath(const HttpRequest& request, const std::string& name);
// The same check of a value already known to be present.
void checkPath(const HttpRequest& request, const std::string& name);

// The contract of the route's "account" as the caller may use its files:
// loaded in the caller's scope (404 otherwise), with the object right
// (module 2, permission 5) on it (404, logged), and with its system user
// and base path (500 when missing). Holds a pooled connection until
// release() or its end, so that the web server can still be looked up.
class Webspace {
public:
    Webspace(HttpRequest& request, AuthSession& session);
    ~Webspace();
    Webspace(const Webspace&) = delete;
    Webspace& operator=(const Webspace&) = delete;

    // 404 "No web server configured for this account" without one. Drops
    // the connection: nothing after this needs the database.
    std::shared_ptr<Objects::Server> webServer();

    // {"username", "basePath"} of every command.
    nlohmann::json payload() const;

    std::string name;
    std::string user;
    std::string basePath;
    std::string htdocsDir;
    std::string htdocsPath;
    std::string appDir;
    std::string appPath;
    std::string tmpPath;
    // The caller's, for the refusals that come after the connection went.
    std::string language;

private:
    std::optional<DB::Connection> _conn;
    std::unique_ptr<Objects::Account> _account;
};

// Parks the request for the agent of that server: the answer handlers take
// only that server's answers for it.
QvcpHttpStorage& park(HttpRequest& request, const Objects::Server& server);
// Sends the command; when it cannot go out, the task goes and the exception
// is the request's only answer: for an agent that is away, 503 "Server not
// connected" in the caller's language.
void sendOrDrop(const Webspace& space, Objects::Server& server, const QvcpPacket& packet, uint32_t taskId);

enum class RandomCheck { None, IfPresent };

// The parked request an agent's answer belongs to, fetched (which stops
// its time-out) only when the answer comes from the server the command
// went to and, with IfPresent, carries the task's random or none. Null
// when it is not to be acted on: no such task, a stranger's answer or a
// foreign random (logged); the task's time-out then still runs.
QvcpHttpStorage* taskFor(QvcpRequest& packet, const nlohmann::json& answer, RandomCheck check);

// The status a failed answer asks for: its "httpStatus" when that is an
// error status this server can write, else 500 (also a "success" status,
// which would make a failure look like a success).
Http::Status failureStatus(const nlohmann::json& answer);
// Its "detail" when that is a text, else "".
std::string failureDetail(const nlohmann::json& answer);

// Answers the parked request with that error and completes the task.
void answerError(QvcpHttpStorage& task, Http::Status status, const std::string& text);

} // namespace RestApi1::FilesDetail
