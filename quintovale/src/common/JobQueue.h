#pragma once
// A pool of worker threads fed from one first-in first-out queue of
// type-erased jobs. Workers start at run() and on demand up to a maximum;
// a worker that finds the queue empty while enough others wait leaves, and
// the owner's event loop joins it.
//
// Threads: the owner's loop thread constructs, runs, reaps and stops the
// queue; push() may be called from any thread, workers included, and never
// waits for a job to run. Locks: jobsMutex before threadsMutex (push
// starting a worker). Workers wait on jobsMutex itself, and a push wakes one
// only when one sleeps that no earlier push has woken yet: a busy queue
// hands jobs over without a system call.

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

class Request;
class WebsocketRequest;
class QvcpRequest;
namespace DB {
class Connection;
}

// Base of the per-thread worker objects.
class WorkerBase {
public:
    virtual ~WorkerBase() = default;
};

class JobQueueException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~JobQueueException() override = default;
};

using DbJob = std::function<void(DB::Connection&)>;
using PlainJob = std::function<void()>;

// The worker object of the calling thread; null on threads that are no
// workers.
inline thread_local std::unique_ptr<WorkerBase> jobQueueWorkerObject;

// Hands one job to the worker object by its exact class. Defined where the
// worker classes are known; a worker of another class does nothing.
void jobQueueDispatch(WorkerBase* worker, Request* request);
void jobQueueDispatch(WorkerBase* worker, WebsocketRequest* request);
void jobQueueDispatch(WorkerBase* worker, QvcpRequest* request);
void jobQueueDispatch(WorkerBase* worker, nlohmann::json& value);
void jobQueueDispatch(WorkerBase* worker, DbJob& job);
void jobQueueDispatch(WorkerBase* worker, PlainJob& job);

template <typename T>
void invokeJobQueueWorker(WorkerBase* worker, T& value)
{
    if (!worker) {
        // A job handled without a worker object would be lost without a
        // trace; this is a programming error of the queue's owner.
        Log::log(Log::EMERG, 0, nullptr, 0, "call JobQueue::run() and supply a factory function!");
        abort();
    }
    jobQueueDispatch(worker, value);
}

// A move-only holder of one job. The request kinds, which make up nearly
// every job, are pointers and are kept in place; other jobs live on the
// heap.
class Payload {
public:
    Payload() = default;
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Payload>>>
    Payload(T value)
    {
        using V = std::decay_t<T>;
        if constexpr (std::is_pointer_v<V>) {
            _item = const_cast<void*>(static_cast<const void*>(value));
            _handle = [](WorkerBase* worker, void* item) {
                V pointer = static_cast<V>(item);
                invokeJobQueueWorker<V>(worker, pointer);
            };
        } else {
            _item = new V(std::move(value));
            _handle = [](WorkerBase* worker, void* item) { invokeJobQueueWorker<V>(worker, *static_cast<V*>(item)); };
            _destroy = [](void* item) { delete static_cast<V*>(item); };
        }
    }
    Payload(Payload&& other) noexcept
        : _item(std::exchange(other._item, nullptr))
        , _handle(std::exchange(other._handle, nullptr))
        , _destroy(std::exchange(other._destroy, nullptr))
    {
    }
    Payload& operator=(Payload&& other) noexcept
    {
        if (this != &other) {
            reset();
            _item = std::exchange(other._item, nullptr);
            _handle = std::exchange(other._handle, nullptr);
            _destroy = std::exchange(other._destroy, nullptr);
        }
        return *this;
    }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    ~Payload() { reset(); }

    explicit operator bool() const { return _handle != nullptr; }
    void handle(WorkerBase* worker)
    {
        if (_handle)
            _handle(worker, _item);
    }

private:
    void reset()
    {
        if (_destroy)
            _destroy(_item);
        _item = nullptr;
        _handle = nullptr;
        _destroy = nullptr;
    }

    void* _item = nullptr;
    void (*_handle)(WorkerBase*, void*) = nullptr;
    void (*_destroy)(void*) = nullptr;
};

template <typename Worker>
class JobQueue {
public:
    JobQueue(EventLoop* loop, unsigned initialWorkers, unsigned maxIdleWorkers, unsigned maxWorkers)
        : initialWorkers(initialWorkers), maxIdleWorkers(maxIdleWorkers), maxWorkers(maxWorkers)
    {
        reaper = loop->watchAsync([this] { reap(); }, false);
    }

    virtual ~JobQueue()
    {
        stop();
        delete reaper;
    }

    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void run(std::function<std::unique_ptr<Worker>()> newFactory)
    {
        factory = std::move(newFactory);
        running = true;
        std::lock_guard<std::mutex> lock(threadsMutex);
        for (unsigned i = 0; i < initialWorkers; ++i) {
            ++starting;
            threads.emplace_back([this] { workerMain(); });
        }
    }

    void push(Payload job)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            jobs.push_back(std::move(job));
            // A worker is started when the queued jobs outnumber the workers
            // that wait or are starting: a woken worker counts as waiting
            // until it runs, so a burst of pushes would otherwise find
            // "someone waits" and leave jobs queued while threads are free.
            // Once stopping no worker is started: it could not be joined.
            if (running && jobs.size() > idleWorkers + starting && aliveWorkers + starting < maxWorkers) {
                std::lock_guard<std::mutex> tlock(threadsMutex);
                ++starting;
                threads.emplace_back([this] { workerMain(); });
            }
            wake = idleWorkers > wakesPending;
            if (wake)
                ++wakesPending;
        }
        // Outside the lock: the woken worker would otherwise wake only to
        // wait for it.
        if (wake)
            jobAvailable.notify_one();
    }

    // Busy workers empty the queue first; waiting ones leave at once. Jobs
    // still queued when the last worker has left are dropped unrun.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            running = false;
            stopping = true;
            jobAvailable.notify_all();
        }
        std::list<std::thread> joining;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            joining.swap(threads);
            finishedThreads.clear();
        }
        for (auto& t : joining)
            if (t.joinable())
                t.join();
        std::lock_guard<std::mutex> lock(jobsMutex);
        jobs.clear();
    }

    unsigned getAliveWorkers() const { return aliveWorkers + starting; }
    unsigned getIdleWorkers() const { return idleWorkers; }
    size_t getQueuedJobs()
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        return jobs.size();
    }

protected:
    const unsigned initialWorkers;
    const unsigned maxIdleWorkers;
    const unsigned maxWorkers;

private:
    void workerMain()
    {
        // Counted as starting until here, so that a burst of pushes before
        // the new thread runs cannot start more than maxWorkers.
        ++aliveWorkers;
        --starting;
        if (factory)
            jobQueueWorkerObject = factory();
        std::unique_lock<std::mutex> lock(jobsMutex);
        for (;;) {
            if (!jobs.empty()) {
                Payload job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                try {
                    job.handle(jobQueueWorkerObject.get());
                } catch (const std::exception& e) {
                    // Jobs catch their own failures; whatever escapes is
                    // logged so that the worker lives on.
                    Log::logf(Log::ERR, 0, nullptr, 0, "Exception escaped a job: %s", e.what());
                } catch (...) {
                    Log::log(Log::ERR, 0, nullptr, 0, "Unknown exception escaped a job");
                }
                job = Payload();
                lock.lock();
                continue;
            }
            // Checked and counted in one step: workers finishing together
            // would otherwise all see room and stay past the spare maximum.
            if (!running || !enterIdle())
                break;
            jobAvailable.wait(lock);
            // Spurious wake-ups take a pending wake too: at worst a later
            // push wakes one worker more than needed, never one too few.
            if (wakesPending)
                --wakesPending;
            --idleWorkers;
            if (!running && stopping)
                break;
        }
        lock.unlock();
        --aliveWorkers;
        jobQueueWorkerObject.reset();
        std::lock_guard<std::mutex> tlock(threadsMutex);
        finishedThreads.push_back(std::this_thread::get_id());
        reaper->trigger();
    }

    bool enterIdle()
    {
        unsigned idle = idleWorkers.load();
        do {
            if (idle >= maxIdleWorkers)
                return false;
        } while (!idleWorkers.compare_exchange_weak(idle, idle + 1));
        return true;
    }

    // Loop thread: joins the workers that have left.
    void reap()
    {
        std::list<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            for (auto id : finishedThreads) {
                auto it = std::find_if(threads.begin(), threads.end(), [id](const std::thread& t) { return t.get_id() == id; });
                if (it != threads.end())
                    done.splice(done.end(), threads, it);
            }
            finishedThreads.clear();
        }
        // Joined outside the lock: the leaving thread may still be on its
        // way out of workerMain.
        for (auto& t : done)
            t.join();
    }

    std::deque<Payload> jobs;
    std::mutex jobsMutex;
    std::mutex threadsMutex;
    std::list<std::thread> threads;
    std::vector<std::thread::id> finishedThreads;
    std::atomic<unsigned> aliveWorkers{0};
    std::atomic<unsigned> starting{0};
    std::atomic<unsigned> idleWorkers{0};
    std::condition_variable jobAvailable;
    // Woken by a push and not yet running again; under jobsMutex.
    unsigned wakesPending = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    EventWatcherAsync* reaper = nullptr;
    std::function<std::unique_ptr<WorkerBase>()> factory;
};
