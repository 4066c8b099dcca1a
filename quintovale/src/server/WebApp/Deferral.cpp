#include "server/WebApp/Deferral.h"

#include "server/Objects/Users/ApiKey.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"

#include <atomic>
#include <stdexcept>

namespace App {

namespace {

std::atomic<EventLoop*> deferralLoop{nullptr};
std::atomic<QvServerJobQueue*> deferralQueue{nullptr};

} // namespace

void Deferral::init(EventLoop& loop, QvServerJobQueue& jobQueue)
{
    deferralLoop.store(&loop);
    deferralQueue.store(&jobQueue);
}

bool Deferral::ready()
{
    return deferralLoop.load() && deferralQueue.load();
}

void Deferral::after(HttpRequest& request, double seconds, std::function<void(HttpRequest&)> continuation)
{
    EventLoop* loop = deferralLoop.load();
    QvServerJobQueue* queue = deferralQueue.load();
    if (!loop || !queue)
        throw std::runtime_error("Deferred answers are not set up in this process");
    request.handOver();
    HttpRequest* held = &request;
    // The timer is the one the API-key check waits with; its callback runs
    // on the loop thread, which must not do the database work itself.
    Objects::ApiKey::delayKeyCheck(
        *loop,
        [queue, held, continuation = std::move(continuation)]() mutable {
            queue->push(Payload(PlainJob([held, continuation = std::move(continuation)] {
                HttpConnection::runHandler(*held, continuation, {}, {});
            })));
        },
        seconds);
}

} // namespace App
