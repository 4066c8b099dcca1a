#include "server/Process/QvServerJobQueue.h"

#include "server/Objects/News/Newsfeed.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/WebApp/WebsocketHandler.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/DB/OutageLog.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/ExceptionTracer.h"

#include <nlohmann/json.hpp>

#include <typeinfo>

namespace {

// The news feeds' fetch cycle queues its database jobs here.
const bool g_newsfeedJobs = [] {
    Objects::Newsfeed::queueJob = [](QvServerJobQueue* queue, std::function<void(DB::Connection&)> job) {
        queue->push(Payload(DbJob(std::move(job))));
    };
    return true;
}();

// So does the screenshots' fetch chain.
const bool g_screenshotJobs = [] {
    Objects::Screenshot::queueJob = [](QvServerJobQueue* queue, std::function<void()> job) {
        queue->push(Payload(PlainJob(std::move(job))));
    };
    return true;
}();

} // namespace

void QvServerJobQueueWorker::operator()(Request* request)
{
    if (typeid(*request) == typeid(HttpRequest)) {
        HttpRouter::execJobqueue(*static_cast<HttpRequest*>(request));
        return;
    }
    // Nothing routes another kind of request here; left alone it would never
    // be answered and its connection would wait for ever.
    Log::logf(Log::ERR, 0, nullptr, 0, "Job queue: request of unexpected type %s, answered with an error",
        typeid(*request).name());
    try {
        if (auto* http = dynamic_cast<HttpRequest*>(request))
            http->answer(HttpError(*http, Http::INTERNAL_SERVER_ERROR, "", nullptr));
        else if (auto* qvcp = dynamic_cast<QvcpRequest*>(request))
            qvcp->answer(QvcpError(*qvcp, "Internal server error"));
        else
            request->abort();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Job queue: could not answer the request: %s", e.what());
    }
}

void QvServerJobQueueWorker::operator()(WebsocketRequest* request)
{
    // Every browser command a worker runs (a terminal's start, a live
    // stream's) asks its session first: a lock, a removal, a logout or a
    // right taken back since the upgrade is found here, whichever process
    // wrote it.
    bool mayRun = false;
    try {
        mayRun = App::WebsocketHandler::commandMayRun(*request->getConnection());
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "WebSocket command not checked: %.300s", e.what());
    }
    if (!mayRun) {
        request->getConnection()->finish(*request);
        return;
    }
    WebsocketConnection::runHandler(*request);
}

void QvServerJobQueueWorker::operator()(QvcpRequest* request)
{
    QvcpRouter::execJobqueue(*request);
}

void QvServerJobQueueWorker::operator()(nlohmann::json&) {}

void QvServerJobQueueWorker::operator()(DbJob& job)
{
    try {
        DB::Connection connection = DbPool::getConnection();
        job(connection);
    } catch (const DB::Outage& e) {
        // Each timer's job fails alike while the database is away: told
        // once with its count, as the requests tell it.
        DB::logOutage(e, "job");
    } catch (const DB::DBException& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Database exception while processing job: %s", e.what() ? e.what() : "");
        if (!ExceptionTracer::logNested(e)) {
            const std::string& trace = ExceptionTracer::getLastExceptionMsg();
            if (!trace.empty())
                Log::log(Log::EMERG, 0, nullptr, 0, trace);
        }
    }
}

void QvServerJobQueueWorker::operator()(PlainJob& job)
{
    job();
}

QvServerJobQueueWorker* QvServerJobQueueWorker::getWorkerObject()
{
    WorkerBase* worker = jobQueueWorkerObject.get();
    return worker && typeid(*worker) == typeid(QvServerJobQueueWorker) ? static_cast<QvServerJobQueueWorker*>(worker)
                                                                         : nullptr;
}
