#pragma once
// Answers a request later without holding a job-queue worker while it
// waits: the handler hands the request over and returns; a timer on the loop
// thread puts the continuation back on the job queue once the time has
// passed, where it runs like a handler (its errors become error answers)
// and finishes the request. Installed once by the panel server process.

#include <functional>

class EventLoop;
class HttpRequest;
class QvServerJobQueue;

namespace App {

class Deferral {
public:
    Deferral() = delete;
    static void init(EventLoop& loop, QvServerJobQueue& jobQueue);
    static bool ready();
    // Call from the handler that owns the request; it must return at once
    // afterwards and touch the request no more.
    static void after(HttpRequest& request, double seconds, std::function<void(HttpRequest&)> continuation);
};

} // namespace App
