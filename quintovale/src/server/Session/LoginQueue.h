#pragma once
// The threads that run browser logins, apart from the server job queue.
//
// A login hashes a password, slow on purpose (tens of milliseconds of a
// core), and writes its failure rows. Run on the job queue, a flood of
// logins from rotating addresses filled the queue ahead of every cheap
// request (a session check waited for fifty logins in front of it) and took
// its workers. Here a few threads of their own run them, and the waiting
// logins are served fairly: those from a device or network their account
// used before first, and within a lane one network after the other, so that
// a thousand attempts from one network wait behind one attempt of another.
// Dynamic DNS updates check a password hash of the same cost for anybody
// who asks: they wait in a lane of their own, with a bound of its own, so
// that a flood of them neither takes a job-queue worker nor the places of
// waiting logins; they take turns with logins from unknown places.
// Sorting a login into its lane reads the database, so it happens here too,
// first of all: the job queue only hands the request over.
//
// Threads: submit() from the thread that runs the request's handler; the
// job then runs on a queue thread as a handler of its own (its errors become
// error answers). start() and stop() on the panel server's main thread.

#include <functional>
#include <string>

class HttpRequest;

class LoginQueue {
public:
    enum class Lane {
        Arrived, // not yet sorted into one of the two below: a few reads
        Known,   // a device or network the account logged in from before
        Other,
        Update,  // a dynamic DNS update: its own bound (kUpdatesWaiting)
    };

    LoginQueue() = delete;

    static void start(unsigned threads);
    // Answers the logins still waiting with 503 and joins the threads.
    static void stop();
    static bool running();
    // Whether the calling thread is one of the queue's.
    static bool onQueueThread();
    // On a queue thread: whether other logins wait at this moment (every
    // thread is busy and more are queued).
    static bool othersWaiting();

    // Queues fn for the request, which the calling handler hands over: it
    // must return at once and touch the request no more. When the network
    // already has its share of waiting logins, or the queue is full, throws
    // Http::exception 503 instead and the request stays with the caller.
    // refuse, when given, answers a request that waited too long or is
    // still waiting at stop() in place of the 503 (a protocol of its own).
    static void submit(HttpRequest& request, Lane lane, const std::string& network,
                       std::function<void(HttpRequest&)> fn, std::function<void(HttpRequest&)> refuse = {});

    // How many logins of one network may wait, and of all networks; the
    // updates lane counts apart, against its own bound.
    static constexpr unsigned kPerNetwork = 8;
    static constexpr unsigned kWaiting = 512;
    static constexpr unsigned kUpdatesWaiting = 128;
    // A login that waited longer is answered 503 without being run: its
    // browser has most likely given up.
    static constexpr double kMaxWaitSeconds = 20.0;
};
