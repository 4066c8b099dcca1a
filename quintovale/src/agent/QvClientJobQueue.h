#pragma once
// The agent's pool of worker threads: 3 at the start, more on demand up to
// 10, idle ones above 3 leave. Everything that may take long runs here and
// not on the loop thread: the commands the routers flag for the queue, the
// authentication of local services and the Lua functions the scripts
// schedule with QV.timeout. Each worker owns a Lua state of its own with
// the main script loaded, so handlers run Lua without a lock.

#include "common/JobQueue.h"

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace QvLua {
class State;
}

class QvClientJobQueueWorker : public WorkerBase {
public:
    // Loads the agent's main script.
    QvClientJobQueueWorker();
    ~QvClientJobQueueWorker() override;

    // The agent queues no HTTP, WebSocket or database jobs.
    using WorkerBase::operator();
    void operator()(QvcpRequest* request) override;
    void operator()(nlohmann::json& job) override;
    void operator()(PlainJob& job) override;

    // Throws when the worker could not load the main script.
    QvLua::State& getLua();

    // The calling thread's worker; null on other threads.
    static QvClientJobQueueWorker* getWorkerObject();

private:
    std::unique_ptr<QvLua::State> _lua;
};

class QvClientJobQueue : public JobQueue<QvClientJobQueueWorker> {
public:
    QvClientJobQueue(EventLoop* loop, unsigned initialWorkers, unsigned idleLimit, unsigned workerLimit)
        : JobQueue(loop, initialWorkers, idleLimit, workerLimit)
    {
    }
    ~QvClientJobQueue() override;
};
