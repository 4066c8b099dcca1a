#pragma once
// An HTTP request parked until an agent answers it: the handler registers a
// QvcpHttpStorage as a task, sends the agent a command carrying the task's
// id (in the packet) and random number (under "random" in the JSON), and
// the request ends in exactly one of three ways:
//
// - the agent's status answer: the handler finds the task (QvcpTask::getTask),
//   answers the request through `response` and calls complete();
// - a transfer connection (TransferConnection): it marks the task
//   processing and serves the request itself; the end of the stream finishes
//   the request (an upload gives the task 5 more seconds for the agent's
//   answer unless it came already; a chunked download whose task sets
//   endGrace holds its last chunk that long for the agent's failure
//   answer). A failure answer while the stream runs goes through
//   failStream: the stream's end then answers with it, or cuts the answer
//   short once bytes have gone out;
// - neither within 30 seconds: 408 "Backend request timed out".
// An error for the task calls abort(status, text).
//
// Use:
//     auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30);
//     task.response.addHeader(...);        // for a download, before sending
//     task.mode = QvcpHttpStorage::Upload;  // an upload
//     send(cmd, task.getId(), {..., {"random", task.getRandom()}});
//     request.handOver();                   // the handler returns at once
// and in the answer's handler:
//     auto* task = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(id));
//     task->request->answer(...); task->complete();   // or task->abort(...)
//
// Threads: made and answered on job-queue workers or the loop thread; the
// timeout runs on the loop thread. complete(), abort() and the timeout
// destroy the task: callers must not touch it afterwards.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class HttpRequest;

class QvcpHttpStorage : public QvcpTask {
public:
    enum Mode : uint8_t {
        Upload = 0,
        Download = 1,
    };

    // The answer prepared for the request (status 200, empty): a handler
    // adds headers and body; a download's transfer connection takes over
    // its status and headers.
    class Response : public HttpResponse {
    public:
        using HttpResponse::HttpResponse;
        const std::map<std::string, std::string>& getHeaders() const { return headers; }
        const std::string& getType() const { return type; }
    };

    // Remembers the request and tells it which task it waits for. Any
    // timeout above 0 arms the task timeout (30 seconds unless set below);
    // 0 arms none. The caller registers the task (QvcpTask::newTask does
    // both).
    QvcpHttpStorage(HttpRequest& request, double timeout);
    ~QvcpHttpStorage() override;

    // Answers the request with the error page or problem document of that
    // status and finishes it.
    void error(Http::Status status, const std::string& text);
    // 400, 401, 404 and 503 pass, every other status becomes 500; then the
    // task is removed.
    void abort(Qvcp::Status status, const std::string& text) override;
    // Removes the task (unless a transfer is running for it) and finishes the
    // request; the handler has answered it before.
    void complete() override;
    // 408 "Backend request timed out", then the task is removed.
    void timeoutHandler() override;

    // The task timeout of the tasks made from now on, in seconds (at least
    // 1): the process sets it once at start from its configuration, where
    // tests shorten it.
    static void setTimeout(long seconds);
    // That timeout, for a task that re-arms it (an answer in several
    // packets: fetching the task for each one stops it).
    static long timeout();

    // The agent's failure answer for a task whose stream may still be
    // running: a task that is not processing is aborted at once; one that
    // is has its stream marked failed, so that the stream's end cuts the
    // answer short instead of completing it. mine decides (under the task
    // registry's mutex) whether the answer may act on the task; false when
    // there is no such task or it is not the caller's.
    static bool failStream(uint32_t taskId, Qvcp::Status status, const std::string& text,
        const std::function<bool(QvcpHttpStorage&)>& mine);

    HttpRequest* request;
    Response response;
    // A chunked answer has begun: an error can then only cut it short.
    bool started = false;
    Mode mode = Download;
    nlohmann::json data;
    // Seconds a chunked download whose stream ended waits for the agent's
    // failure answer before its last chunk goes (0: it goes at once). For
    // agents that tell a failed stream only on their server connection,
    // which may be read after the stream's end.
    long endGrace = 0;
    // Under _listMtx: the agent's answer came (complete()) while the
    // stream ran.
    bool answered = false;
    // Under _listMtx: the agent's failure answer came while the stream ran.
    bool streamFailed = false;
    // What that failure said, for the stream's end to answer with.
    Qvcp::Status failStatus = Qvcp::InternalError;
    std::string failText;
    // The chunked answer whose last chunk waits for endGrace: sent by the
    // timeout, dropped (the answer cut short) by abort.
    std::unique_ptr<HttpResponse> pendingEnd;

private:
    void answerError(Http::Status status, const std::string& text);
};
