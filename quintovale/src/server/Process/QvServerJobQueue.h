#pragma once
// The panel server's job queue: HTTP, WebSocket and Qvcp requests whose
// routes are flagged for it, the timers' database jobs and the message
// bus's drain runs all run on its workers.

#include "common/JobQueue.h"

class QvServerJobQueueWorker : public WorkerBase {
public:
    ~QvServerJobQueueWorker() override = default;

    void operator()(Request* request) override;
    void operator()(WebsocketRequest* request) override;
    void operator()(QvcpRequest* request) override;
    void operator()(nlohmann::json& value) override;
    void operator()(DbJob& job) override;
    void operator()(PlainJob& job) override;

    // The worker object of the calling thread; null on other threads.
    static QvServerJobQueueWorker* getWorkerObject();
};

class QvServerJobQueue : public JobQueue<QvServerJobQueueWorker> {
public:
    // The panel server runs it with 3, 3 and 10.
    QvServerJobQueue(EventLoop* loop, unsigned initialWorkers, unsigned maxIdleWorkers, unsigned maxWorkers)
        : JobQueue<QvServerJobQueueWorker>(loop, initialWorkers, maxIdleWorkers, maxWorkers)
    {
    }
    ~QvServerJobQueue() override = default;

    using JobQueue<QvServerJobQueueWorker>::push;
    // The invokers the routers get.
    void push(Request* request) { push(Payload(request)); }
    void push(WebsocketRequest* request) { push(Payload(request)); }
    void push(QvcpRequest* request) { push(Payload(request)); }
};
