#include "server/Objects/Core/HashedAhead.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace Objects {

namespace {

// A secret longer than any the field rules take is refused by the save;
// hashing it ahead would only cost.
constexpr size_t kLongestSecret = 4096;

struct Made {
    uint64_t serial;
    HashedAhead::Hasher hasher;
    std::string secret;
    std::string hash;
};

thread_local std::vector<Made> tMade;
thread_local uint64_t tSerial = 0;

void wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

struct HashJob {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
    // Waited on under the queue's mutex by the asking thread, whose stack
    // holds the job: notified with the mutex held, so that the job is not
    // gone before the notification.
    std::condition_variable finished;
};

struct HashQueue {
    std::mutex mtx;
    std::condition_variable wake;
    std::deque<HashJob*> jobs;
    // Threads that have begun to wait for jobs, and the signal of each.
    unsigned running = 0;
    std::condition_variable ready;
};

thread_local bool tOnHashThread = false;

// Nice 19, set once on the thread itself (lowering needs no privilege): a
// request's thread of the process weighs about seventy times as much and
// takes the core when it wakes. Not the idle class: that yields to every
// process of the machine, and on a host whose sites keep the cores busy a
// login would wait for their pauses; at nice 19 the panel's share of the
// machine stays what it was and only the panel's own threads go first.
void lowerThisThread()
{
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

void hashThreadMain(HashQueue* queue)
{
    tOnHashThread = true;
    lowerThisThread();
    std::unique_lock<std::mutex> lock(queue->mtx);
    queue->running++;
    queue->ready.notify_all();
    for (;;) {
        queue->wake.wait(lock, [queue] { return !queue->jobs.empty(); });
        HashJob* job = queue->jobs.front();
        queue->jobs.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job->fn)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        job->error = error;
        job->done = true;
        job->finished.notify_one();
    }
}

// Made on first use and never destroyed: its threads wait on it until the
// process ends. A forked child has none of its parent's threads, so it
// forgets the parent's queue (and the mutex that guards making one, which
// another thread may have held at the fork) and makes its own.
HashQueue* gQueue = nullptr;
std::mutex gMaking;

void forgetInChild()
{
    gQueue = nullptr;
    new (&gMaking) std::mutex();
}

HashQueue& hashQueue()
{
    std::lock_guard<std::mutex> lock(gMaking);
    if (!gQueue) {
        static const bool registered = pthread_atfork(nullptr, nullptr, &forgetInChild) == 0;
        (void)registered;
        gQueue = new HashQueue;
        const unsigned slots = HashedAhead::slotCount();
        for (unsigned i = 0; i < slots; ++i)
            std::thread(hashThreadMain, gQueue).detach();
        // Back only once every thread waits for jobs: a fork after the
        // first hash (the supervisor's) then meets none of them half
        // started. A thread's start allocates, and AddressSanitizer's
        // allocator of our compiler is not taken across fork as glibc's
        // malloc is: a child forked then found it locked for good and hung
        // as soon as its own hash threads started.
        std::unique_lock<std::mutex> lock(gQueue->mtx);
        gQueue->ready.wait(lock, [slots] { return gQueue->running == slots; });
    }
    return *gQueue;
}

} // namespace

unsigned HashedAhead::slotCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

void HashedAhead::runOnHashThread(const std::function<void()>& fn)
{
    if (tOnHashThread) {
        fn();
        return;
    }
    HashQueue& queue = hashQueue();
    HashJob job{&fn, nullptr, false, {}};
    {
        std::unique_lock<std::mutex> lock(queue.mtx);
        queue.jobs.push_back(&job);
        queue.wake.notify_one();
        job.finished.wait(lock, [&job] { return job.done; });
    }
    if (job.error)
        std::rethrow_exception(job.error);
}

HashedAhead::HashedAhead(Hasher hasher, const std::string& secret) : _serial(++tSerial)
{
    make(hasher, secret);
}

HashedAhead::HashedAhead(Hasher hasher, const nlohmann::json& body, std::initializer_list<const char*> path)
    : _serial(++tSerial)
{
    const nlohmann::json* at = &body;
    for (const char* member : path) {
        if (!at->is_object())
            return;
        auto it = at->find(member);
        if (it == at->end())
            return;
        at = &*it;
    }
    if (at->is_string())
        make(hasher, at->get_ref<const std::string&>());
}

void HashedAhead::make(Hasher hasher, const std::string& secret)
{
    if (secret.empty() || secret.size() > kLongestSecret)
        return;
    std::string hash = onHashThread([&] { return hasher(secret); });
    tMade.push_back(Made{_serial, hasher, secret, std::move(hash)});
}

HashedAhead::~HashedAhead()
{
    for (auto it = tMade.begin(); it != tMade.end();) {
        if (it->serial == _serial) {
            // What was made and never taken may be a key.
            wipe(it->secret);
            wipe(it->hash);
            it = tMade.erase(it);
        } else {
            ++it;
        }
    }
}

std::string HashedAhead::take(Hasher hasher, const std::string& secret)
{
    for (auto it = tMade.begin(); it != tMade.end(); ++it) {
        if (it->hasher != hasher || it->secret != secret)
            continue;
        std::string hash = std::move(it->hash);
        wipe(it->secret);
        tMade.erase(it);
        return hash;
    }
    // Nothing made ahead: the save is inside its transaction. Made at nice
    // 19 it would hold the write lock (row locks, the pool's writer) for as
    // long as the panel's readers keep the cores, so it is made here, at
    // the caller's priority and outside the hash threads' count.
    return hasher(secret);
}

} // namespace Objects
