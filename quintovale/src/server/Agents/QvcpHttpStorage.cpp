#include "server/Agents/QvcpHttpStorage.h"

#include "server/Agents/HttpUploadStorage.h"

#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Util/Log.h"

#include <atomic>

namespace {

std::atomic<long> g_taskTimeout{30};

// The request is done: its connection cleans it up (on the loop thread)
// and goes on with the next one.
void finishOnConnection(HttpRequest& request)
{
    try {
        request.getConnection<HttpConnection>().finish(request);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Could not finish a parked request: %s", e.what());
    }
}

} // namespace

void QvcpHttpStorage::setTimeout(long seconds)
{
    g_taskTimeout = seconds < 1 ? 1 : seconds;
}

long QvcpHttpStorage::timeout()
{
    return g_taskTimeout.load();
}

QvcpHttpStorage::QvcpHttpStorage(HttpRequest& request_, double timeout) : request(&request_), response(request_)
{
    request_.setQvcpTaskId(getId());
    if (timeout > 0)
        enableTimeout(g_taskTimeout.load());
    noteHadTask(&request_);
}

QvcpHttpStorage::~QvcpHttpStorage()
{
    if (!request)
        return;
    try {
        if (auto uploads = HttpUploadStorage::of(*request))
            uploads->abortUpload(getId());
    } catch (...) {
        // A session's storage that cannot be read has no record to drop.
    }
}

void QvcpHttpStorage::answerError(Http::Status status, const std::string& text)
{
    if (!request || request->isDone())
        return;
    if (started) {
        // A chunked answer is under way: an error page now would be read as
        // part of its body. The connection closes instead, before the last
        // chunk, which tells the client that the body is cut short.
        try {
            request->closeAfterAnswer();
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        HttpError answer(*request, status, text, nlohmann::json());
        request->answer(answer);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Could not answer a parked request: %s", e.what());
    }
}

void QvcpHttpStorage::error(Http::Status status, const std::string& text)
{
    answerError(status, text);
    if (request)
        finishOnConnection(*request);
}

void QvcpHttpStorage::abort(Qvcp::Status status, const std::string& text)
{
    Http::Status answer = Http::INTERNAL_SERVER_ERROR;
    switch (static_cast<int>(status)) {
    case 400:
    case 401:
    case 404:
    case 503:
        answer = static_cast<Http::Status>(static_cast<int>(status));
        break;
    default:
        break;
    }
    HttpRequest* r = request;
    answerError(answer, text);
    // Removal first, finishing second: the connection's clean-up of a
    // finished request removes a task that is still registered, and this
    // object with it, while we would still be inside it.
    QvcpTask::abort(status, text);
    if (r)
        finishOnConnection(*r);
}

void QvcpHttpStorage::complete()
{
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        if (isProcessing()) {
            // A transfer serves the request and finishes it at its end,
            // which need then not wait for this answer any more.
            answered = true;
            return;
        }
    }
    HttpRequest* r = request;
    QvcpTask::complete();
    if (r)
        finishOnConnection(*r);
}

bool QvcpHttpStorage::failStream(uint32_t taskId, Qvcp::Status status, const std::string& text,
    const std::function<bool(QvcpHttpStorage&)>& mine)
{
    {
        std::lock_guard<std::mutex> lock(_listMtx);
        auto it = _tasksList.find(taskId);
        if (it == _tasksList.end())
            return false;
        auto* task = dynamic_cast<QvcpHttpStorage*>(it->second.get());
        if (!task || !mine(*task))
            return false;
        if (task->isProcessing()) {
            task->streamFailed = true;
            task->failStatus = status;
            task->failText = text;
            return true;
        }
    }
    QvcpTask* task;
    try {
        task = getTask(taskId);
    } catch (const Qvcp::exception&) {
        return false;
    }
    task->abort(status, text);
    return true;
}

void QvcpHttpStorage::timeoutHandler()
{
    if (pendingEnd) {
        // No failure came while the stream's end was held: the answer is
        // complete.
        HttpRequest* r = request;
        try {
            if (r && !r->isDone())
                r->answer(*pendingEnd);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Could not end a download: %s", e.what());
        }
        QvcpTask::timeoutHandler();
        if (r)
            finishOnConnection(*r);
        return;
    }
    Log::logf(Log::WARNING, 0, nullptr, 0, "QVCPTask %u timed out", getId());
    HttpRequest* r = request;
    answerError(Http::REQUEST_TIMEOUT, "Backend request timed out");
    QvcpTask::timeoutHandler();
    if (r)
        finishOnConnection(*r);
}
