/*
 * Runs handed-over requests on a small set of threads in a fair order. submit() checks the bounds
 * and puts a Job into its lane; threadMain() picks one through popLocked() and runs it with the
 * mutex released. gLoginQueueMtx guards the lanes, both counters, the turn flag, gStopping and
 * gThreads. start() has to come before submit(), which otherwise throws 503, and once stop() has
 * set its flag the jobs picked from then on are refused instead of run.
 */
#include "server/Session/LoginQueue.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kBusyText[] = "Too many logins at once - please try again";

struct Job {
    HttpRequest* request = nullptr;
    std::function<void(HttpRequest&)> fn;
    std::function<void(HttpRequest&)> refuse;
    Clock::time_point queued;
};

// The logins of one lane: a queue per network, and the networks with
// waiting logins in the order they are served, one login each in turn.
struct LaneQueue {
    // A network has an entry here just while it has a job waiting, and then stands in turns
    // exactly once. takeLocked() relies on this: it uses the result of its lookup without a check.
    std::map<std::string, std::deque<Job>> byNetwork;
    std::deque<std::string> turns;
};

constexpr int kUpdateLane = static_cast<int>(LoginQueue::Lane::Update);
constexpr int kOtherLane = static_cast<int>(LoginQueue::Lane::Other);

std::mutex gLoginQueueMtx;
std::condition_variable gWake;
LaneQueue gLanes[kUpdateLane + 1];
// Waiting logins (every lane but the updates'), and waiting updates.
unsigned gWaiting = 0;
unsigned gUpdates = 0;
// Between logins from unknown places and updates, whose turn is next.
bool gUpdateTurn = false;
bool gStopping = false;
std::vector<std::thread> gThreads;
thread_local bool tOnQueue = false;

// Needs the mutex held and a lane with a turn waiting. With A1, A2, A3 from one network and then
// B1 from another, successive calls give A1, B1, A2, A3, because a served network with more
// waiting goes to the back.
Job takeLocked(int index)
{
    LaneQueue& lane = gLanes[index];
    const std::string network = lane.turns.front();
    lane.turns.pop_front();
    auto it = lane.byNetwork.find(network);
    Job job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty())
        lane.byNetwork.erase(it);
    else
        lane.turns.push_back(network);
    --(index == kUpdateLane ? gUpdates : gWaiting);
    return job;
}

// Under gLoginQueueMtx, with gWaiting + gUpdates > 0. Sorting and known
// places first; then logins from unknown places and updates in turn, so
// that a flood of either leaves the other its half.
Job popLocked()
{
    for (int index = 0; index < kOtherLane; ++index)
        if (!gLanes[index].turns.empty())
            return takeLocked(index);
    const bool others = !gLanes[kOtherLane].turns.empty();
    const bool updates = !gLanes[kUpdateLane].turns.empty();
    if (!others && !updates)
        return {};
    // With both sides waiting and gUpdateTurn false, a login goes and the flag becomes true, so
    // the next such pick is an update. When one side is empty the other goes, whatever the flag
    // says.
    const bool update = updates && (!others || gUpdateTurn);
    gUpdateTurn = !update;
    return takeLocked(update ? kUpdateLane : kOtherLane);
}

void refuseBusy(HttpRequest&)
{
    throw Http::exception(Http::SERVICE_UNAVAILABLE, kBusyText);
}

void run(Job& job, bool stale)
{
    try {
        if (stale)
            HttpConnection::runHandler(*job.request, job.refuse ? job.refuse : &refuseBusy, {}, {});
        else
            HttpConnection::runHandler(*job.request, job.fn, {}, {});
    } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process.
        Log::logf(Log::ERR, 0, nullptr, 0, "Login queue: %s", e.what());
    }
}

void threadMain()
{
    tOnQueue = true;
    for (;;) {
        Job job;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(gLoginQueueMtx);
            gWake.wait(lock, [] { return gStopping || gWaiting + gUpdates > 0; });
            // A stop with jobs still queued does not end the thread: it goes on popping, each job
            // now stale, until both counts are zero.
            if (gWaiting + gUpdates == 0)
                return;
            job = popLocked();
            stopping = gStopping;
        }
        const bool stale = stopping || std::chrono::duration<double>(Clock::now() - job.queued).count() >
                                           LoginQueue::kMaxWaitSeconds;
        run(job, stale);
    }
}

} // namespace

void LoginQueue::start(unsigned threads)
{
    std::lock_guard<std::mutex> lock(gLoginQueueMtx);
    if (!gThreads.empty())
        return;
    gStopping = false;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        gThreads.emplace_back(threadMain);
}

void LoginQueue::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(gLoginQueueMtx);
        gStopping = true;
        threads.swap(gThreads);
    }
    gWake.notify_all();
    // Joined without the mutex, which the threads need to empty the lanes.
    for (std::thread& t : threads)
        t.join();
}

bool LoginQueue::running()
{
    std::lock_guard<std::mutex> lock(gLoginQueueMtx);
    return !gThreads.empty() && !gStopping;
}

bool LoginQueue::onQueueThread()
{
    return tOnQueue;
}

bool LoginQueue::othersWaiting()
{
    std::lock_guard<std::mutex> lock(gLoginQueueMtx);
    return gWaiting + gUpdates > 0;
}

void LoginQueue::submit(HttpRequest& request, Lane lane, const std::string& network,
                        std::function<void(HttpRequest&)> fn, std::function<void(HttpRequest&)> refuse)
{
    {
        std::lock_guard<std::mutex> lock(gLoginQueueMtx);
        if (gThreads.empty() || gStopping)
            throw Http::exception(Http::SERVICE_UNAVAILABLE, kBusyText);
        const bool update = lane == Lane::Update;
        LaneQueue& queue = gLanes[static_cast<int>(lane)];
        // The bound per network applies within a lane, so one network may hold 8 places in each;
        // the 512 are shared by the three lanes other than Update.
        std::deque<Job>& mine = queue.byNetwork[network];
        // Refused here, before the hand-over: the caller's handler answers.
        if (mine.size() >= kPerNetwork || (update ? gUpdates >= kUpdatesWaiting : gWaiting >= kWaiting)) {
            // For a new network operator[] has just made this queue; left behind empty, it would
            // be an entry without a turn.
            if (mine.empty())
                queue.byNetwork.erase(network);
            throw Http::exception(Http::SERVICE_UNAVAILABLE, kBusyText);
        }
        request.handOver();
        if (mine.empty())
            queue.turns.push_back(network);
        mine.push_back(Job{&request, std::move(fn), std::move(refuse), Clock::now()});
        ++(update ? gUpdates : gWaiting);
    }
    gWake.notify_one();
}
