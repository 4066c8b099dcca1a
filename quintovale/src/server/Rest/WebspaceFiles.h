#pragma once
// The file manager of a contract's web space: listing, download, upload,
// permission changes, directories, removal, moving, copying and the web
// space's log files. The panel holds no file: each request is checked here
// (the caller's right, the contract, its system user and base path) and
// becomes one "QV.files.*" command for the contract's web server's agent,
// which confines every path to the base path and works as the system user.
// The HTTP request is parked (QvcpHttpStorage) until the agent's
// "<command>.status" answer, its transfer connection, or the task's
// time-out ends it.
//
// Threads: the HTTP handlers run on server job-queue workers and hold their
// database connection only until the command is built, never while the
// request is parked; the answer handlers run on the loop thread and meet
// the handlers only through the task registry.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

class AuthSession;
class HttpRequest;
class HttpRouter;
class QvcpRequest;
class QvcpRouter;

namespace RestApi1 {

class Files {
public:
    // A path (or "from", "to") longer than this is refused before anything
    // is sent: the agent's file system takes no longer path anyway.
    static constexpr size_t maxPathLength = 4096;
    // Uploads larger than this (Content-Length) are refused before their
    // body is read; the setting "http_upload_max_size" changes it.
    static constexpr uint64_t defaultUploadMaxSize = 1073741824;

    // Once at start, before requests are served.
    static void setUploadMaxSize(uint64_t bytes);
    static uint64_t uploadMaxSize();

    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);

    // HTTP routes.
    static void get(HttpRequest& request);
    static void download(HttpRequest& request);
    static void uploadPreflight(HttpRequest& request);
    static void uploadStatus(HttpRequest& request);
    static void streamlogfile(HttpRequest& request);
    static void listLogfiles(HttpRequest& request);
    static void changeFilePermissions(HttpRequest& request);
    static void mkdir(HttpRequest& request);
    static void rm(HttpRequest& request);
    static void mv(HttpRequest& request);
    static void cp(HttpRequest& request);

    // The agent's answers (loop thread).
    static void qvcpResponseGet(QvcpRequest& packet, nlohmann::json& answer);
    static void qvcpDownloadResponse(QvcpRequest& packet, nlohmann::json& answer);
    static void qvcpUploadResponse(QvcpRequest& packet, nlohmann::json& answer);
    static void qvcpFilePermResponse(QvcpRequest& packet, nlohmann::json& answer);
    static void qvcpFsOpResponse(QvcpRequest& packet, nlohmann::json& answer);
    static void qvcpListLogfilesResponse(QvcpRequest& packet, nlohmann::json& answer);

private:
    // "get", "download" or "stream".
    static void sendQvcpPacket(HttpRequest& request, const std::string& cmd);
    // "mkdir", "rm", "mv" or "cp", with the operation's own keys.
    static void fsOp(HttpRequest& request, AuthSession& session, const std::string& op, nlohmann::json payload);
};

} // namespace RestApi1
