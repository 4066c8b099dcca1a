#pragma once
// A pool of worker threads fed from one first-in first-out queue of
// type-erased jobs. Workers start at run() and on demand up to a maximum;
// a worker that finds the queue empty while enough others wait stays a
// while as a spare (see setSpareLinger) and leaves if none of them got
// work in that time; the owner's event loop joins it. Without the stay a
// steady load just above what the waiting workers take started and ended
// threads by the hundred a second.
//
// Threads: the owner's loop thread constructs, runs, reaps and stops the
// queue; push() may be called from any thread, workers included, and never
// waits for a job to run. Locks: jobsMutex before threadsMutex (push
// starting a worker). A waiting worker sleeps on a word of its own; a push
// that finds one hands it the job directly and wakes only that one: one
// system call on each side, none while every worker is busy. One worker at
// a time first watches its word for a moment before it sleeps: under a
// steady stream of requests the next job mostly comes within that moment,
// and then neither side makes a system call or a thread switch. The moment
// shrinks while watches end empty and grows back while they catch jobs, so
// that a queue between bursts does not spin for nothing.
//
// Jobs pushed on the owner's loop thread while it runs its callbacks (the
// parsed requests of one iteration) are gathered and handed over together
// at the end of the iteration: one lock, and one worker woken for the lot.
// A worker that takes a job while more wait wakes the next sleeping one,
// so the wakes for a batch are spread over the workers instead of being
// made one per job by the loop thread, which does all the socket work.

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

class Request;
class WebsocketRequest;
class QvcpRequest;
namespace DB {
class Connection;
}

using DbJob = std::function<void(DB::Connection&)>;
using PlainJob = std::function<void()>;

// Base of the per-thread worker objects. A job reaches the worker of the
// thread that took it through one of these; a worker leaves alone the
// kinds its process never queues, and such a job does nothing.
class WorkerBase {
public:
    virtual ~WorkerBase() = default;

    virtual void operator()(Request*) {}
    virtual void operator()(WebsocketRequest*) {}
    virtual void operator()(QvcpRequest*) {}
    virtual void operator()(nlohmann::json&) {}
    virtual void operator()(DbJob&) {}
    virtual void operator()(PlainJob&) {}
};

class JobQueueException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~JobQueueException() override = default;
};

// The worker object of the calling thread; null on threads that are no
// workers.
inline thread_local std::unique_ptr<WorkerBase> jobQueueWorkerObject;

template <typename T>
void invokeJobQueueWorker(WorkerBase* worker, T& value)
{
    if (!worker) {
        // A job handled without a worker object would be lost without a
        // trace; this is a programming error of the queue's owner.
        Log::log(Log::EMERG, 0, nullptr, 0, "call JobQueue::run() and supply a factory function!");
        abort();
    }
    (*worker)(value);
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
class JobQueue : private EventLoop::IterationEndHook {
public:
    JobQueue(EventLoop* loop, unsigned initialWorkers, unsigned maxIdleWorkers, unsigned maxWorkers)
        : initialWorkers(initialWorkers), maxIdleWorkers(maxIdleWorkers), maxWorkers(maxWorkers), loop(loop)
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
        if (running && loop->isLoopThread()) {
            // No lock: only the loop thread touches the batch.
            batch.push_back(std::move(job));
            if (batch.size() == 1)
                loop->atIterationEnd(this);
            return;
        }
        Sleeper* sleeper = nullptr;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            // A worker waits only while the queue is empty, so handing the
            // job to the one that went to sleep last keeps the order.
            if ((sleeper = takeSleeper())) {
                sleeper->job = std::move(job);
            } else {
                jobs.push_back(std::move(job));
                startWorkersForQueue(0);
            }
        }
        // Outside the lock: the woken worker needs none for its job.
        if (sleeper)
            sleeper->wake(Sleeper::Job);
    }

    // Busy workers empty the queue first; waiting ones leave at once. Jobs
    // still queued when the last worker has left are dropped unrun.
    void stop()
    {
        // A batch gathered in the running iteration is queued like any job
        // (stop runs on the loop thread, or once the loop has stopped).
        loop->cancelIterationEnd(this);
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            for (Payload& job : batch)
                jobs.push_back(std::move(job));
            batch.clear();
            running = false;
            stopping = true;
            for (Sleeper* sleeper : idleStack)
                sleeper->wake(Sleeper::Leave);
            idleWorkers -= static_cast<unsigned>(idleStack.size());
            idleStack.clear();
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

    // How long a worker beyond maxIdleWorkers waits for work before it
    // leaves; zero lets it leave at once. Set before run().
    void setSpareLinger(std::chrono::milliseconds linger) { spareLinger = linger; }

    // Read under the lock the two counts change under: a worker moving
    // from starting to alive would otherwise be counted twice or not at all
    // by a reader between the two.
    unsigned getAliveWorkers()
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        return aliveWorkers + starting;
    }
    // Every worker thread ever started.
    unsigned long getStartedWorkers() const { return startedWorkers; }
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
    // Where a waiting worker sleeps. Each lives as long as the queue, since
    // a pusher may still wake it after its worker has moved on; a leaving
    // worker returns it for the next one.
    struct Sleeper {
        // TimedOut is returned by wait(), never stored. Work: jobs wait in
        // the queue, take one from there (another worker may have been
        // quicker).
        enum : uint32_t { Waiting = 0, Job = 1, Leave = 2, Watching = 3, TimedOut = 4, Work = 5 };
        std::atomic<uint32_t> word{Waiting};
        Payload job; // under jobsMutex until word says Job

        void wake(uint32_t why)
        {
            if (word.exchange(why, std::memory_order_acq_rel) == Waiting)
                syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
        // watch: this worker is the one that watches before it sleeps, for
        // watchFor; caught tells whether the word changed meanwhile. With a
        // limit, TimedOut when nothing came by then (the word then still
        // says Waiting).
        uint32_t wait(bool watch, std::chrono::microseconds watchFor, bool& caught,
                      std::chrono::milliseconds limit = std::chrono::milliseconds::zero())
        {
            uint32_t w;
            caught = false;
            if (watch) {
                const auto until = std::chrono::steady_clock::now() + watchFor;
                for (unsigned i = 1;; ++i) {
                    w = word.load(std::memory_order_acquire);
                    if (w != Watching) {
                        caught = true;
                        return w;
                    }
                    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
                        break;
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                uint32_t expected = Watching;
                if (!word.compare_exchange_strong(expected, Waiting, std::memory_order_acq_rel)) {
                    caught = true;
                    return expected;
                }
            }
            if (limit.count() == 0) {
                while ((w = word.load(std::memory_order_acquire)) == Waiting)
                    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, Waiting, nullptr, nullptr, 0);
                return w;
            }
            const auto until = std::chrono::steady_clock::now() + limit;
            while ((w = word.load(std::memory_order_acquire)) == Waiting) {
                const auto left = until - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero())
                    return TimedOut;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, Waiting, &ts, nullptr, 0);
            }
            return w;
        }
    };
    // How long the watching worker waits awake: about what its sleep and
    // wake-up cost it and its waker. Longer watches catch more jobs but
    // cost more than the sleeps they spare: with requests a dozen
    // microseconds apart, a watch of 50 us held a worker spinning between
    // nearly every two jobs, and that spin was a fifth of the CPU a worker
    // route's request took. Each watch that ends without a job halves the next one, down to a
    // moment that costs less than the sleep and wake it may spare; each
    // that catches one doubles it again. Between bursts the watching
    // worker then mostly sleeps at once instead of spinning in vain.
    static constexpr std::chrono::microseconds kWatchMax{6};
    static constexpr std::chrono::microseconds kWatchMin{4};
    // How long a spare worker stays by default: long enough to carry it
    // over the gaps of a load that comes and goes.
    static constexpr std::chrono::milliseconds kSpareLinger{5000};

    void workerMain()
    {
        // Counted as starting until here, so that a burst of pushes before
        // the new thread runs cannot start more than maxWorkers; moved over
        // under the lock, where startWorkersForQueue and getAliveWorkers
        // read both counts, and after the worker object is made (which may
        // take long: the agent's loads its Lua).
        if (factory)
            jobQueueWorkerObject = factory();
        std::unique_lock<std::mutex> lock(jobsMutex);
        ++aliveWorkers;
        --starting;
        ++startedWorkers;
        Sleeper* me;
        if (freeSleepers.empty()) {
            me = &sleepers.emplace_back();
        } else {
            me = freeSleepers.back();
            freeSleepers.pop_back();
        }
        for (;;) {
            Payload job;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
                // More are waiting: pass the wake on, so that a batch the
                // loop handed over with one wake reaches every idle worker.
                Sleeper* next = jobs.empty() ? nullptr : takeSleeper();
                lock.unlock();
                if (next)
                    next->wake(Sleeper::Work);
            } else {
                // Checked and counted in one step: workers finishing
                // together would otherwise all see room and stay past the
                // spare maximum.
                if (!running)
                    break;
                // A worker beyond the idle maximum is a spare: it waits
                // only so long for work.
                const bool spare = !enterIdle();
                if (spare) {
                    if (spareLinger.count() == 0)
                        break;
                    ++idleWorkers;
                }
                const bool watch = !watching.exchange(true);
                me->word.store(watch ? Sleeper::Watching : Sleeper::Waiting, std::memory_order_relaxed);
                idleStack.push_back(me);
                lock.unlock();
                bool caught = false;
                uint32_t why = me->wait(watch, std::chrono::microseconds(watchUs.load(std::memory_order_relaxed)),
                                        caught, spare ? spareLinger : std::chrono::milliseconds::zero());
                if (watch) {
                    const int64_t was = watchUs.load(std::memory_order_relaxed);
                    watchUs.store(caught ? std::min<int64_t>(kWatchMax.count(), was * 2)
                                         : std::max<int64_t>(kWatchMin.count(), was / 2),
                                  std::memory_order_relaxed);
                    watching = false;
                }
                bool leave = why == Sleeper::Leave;
                while (why == Sleeper::TimedOut) {
                    // A pusher takes a worker off the stack under the lock
                    // before it wakes it: found there, nobody has picked
                    // this one, and it may go while spares are too many.
                    lock.lock();
                    auto it = std::find(idleStack.begin(), idleStack.end(), me);
                    const bool picked = it == idleStack.end();
                    if (!picked && idleWorkers > maxIdleWorkers) {
                        idleStack.erase(it);
                        --idleWorkers;
                        leave = true;
                        break;
                    }
                    lock.unlock();
                    // Picked (or stopped): the word changes at once.
                    why = me->wait(false, std::chrono::microseconds::zero(), caught,
                                   picked ? std::chrono::milliseconds::zero() : spareLinger);
                    leave = why == Sleeper::Leave;
                }
                if (leave) {
                    if (!lock.owns_lock())
                        lock.lock();
                    break;
                }
                if (why == Sleeper::Work) {
                    lock.lock();
                    continue;
                }
                job = std::move(me->job);
            }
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
            // Waiting ones leave at once; busy ones empty the queue first.
            if (!running && stopping && jobs.empty())
                break;
        }
        freeSleepers.push_back(me);
        // Counted gone while the lock is held: a push after the unlock
        // sees the room this worker leaves and starts another one. Counted
        // after it, a push in between would see the pool full and leave its
        // job queued with nobody to run it.
        --aliveWorkers;
        lock.unlock();
        jobQueueWorkerObject.reset();
        std::lock_guard<std::mutex> tlock(threadsMutex);
        finishedThreads.push_back(std::this_thread::get_id());
        reaper->trigger();
    }

    // Under jobsMutex: takes a waiting worker off the stack, the one still
    // watching its word if there is one (it needs no system call to wake),
    // else the last to wait. Null when none waits.
    Sleeper* takeSleeper()
    {
        if (idleStack.empty())
            return nullptr;
        auto it = std::find_if(idleStack.rbegin(), idleStack.rend(), [](const Sleeper* s) {
            return s->word.load(std::memory_order_relaxed) == Sleeper::Watching;
        });
        auto pick = it == idleStack.rend() ? idleStack.end() - 1 : std::next(it).base();
        Sleeper* sleeper = *pick;
        idleStack.erase(pick);
        --idleWorkers;
        return sleeper;
    }

    // Under jobsMutex: a worker is started for each queued job beyond the
    // workers that are starting and the `covered` ones that waiting
    // workers will take. Once stopping no worker is started: it could not
    // be joined.
    void startWorkersForQueue(size_t covered)
    {
        while (running && jobs.size() > starting + covered && aliveWorkers + starting < maxWorkers) {
            std::lock_guard<std::mutex> tlock(threadsMutex);
            ++starting;
            threads.emplace_back([this] { workerMain(); });
        }
    }

    // Loop thread, at the end of an iteration that gathered jobs.
    void iterationEnd() noexcept override
    {
        Sleeper* sleeper = nullptr;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            for (Payload& job : batch)
                jobs.push_back(std::move(job));
            batch.clear();
            // Every waiting worker is reached through the chain of wakes.
            const size_t waiting = idleStack.size();
            sleeper = takeSleeper();
            try {
                startWorkersForQueue(waiting);
            } catch (const std::exception& e) {
                // No thread to be had: the workers there take the jobs.
                Log::logf(Log::ERR, 0, nullptr, 0, "Could not start a job-queue worker: %s", e.what());
            }
        }
        if (sleeper)
            sleeper->wake(Sleeper::Work);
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
    std::atomic<unsigned long> startedWorkers{0};
    std::chrono::milliseconds spareLinger{kSpareLinger};
    // Under jobsMutex: the waiting workers, the last to wait at the back
    // (its caches are the warmest), and every sleeper ever made.
    std::vector<Sleeper*> idleStack;
    // A worker watches its word before it sleeps, this many microseconds;
    // only the watching worker changes the length.
    std::atomic<bool> watching{false};
    std::atomic<int64_t> watchUs{kWatchMax.count()};
    std::list<Sleeper> sleepers;
    std::vector<Sleeper*> freeSleepers;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    EventWatcherAsync* reaper = nullptr;
    EventLoop* loop;
    // Loop thread only: the jobs pushed in the running iteration.
    std::vector<Payload> batch;
    std::function<std::unique_ptr<WorkerBase>()> factory;
};
