/*
 * Drives a TimeoutManager through a real EventLoop and checks which queued objects get called, in
 * what order and when. A test ties the manager to a loop with init(), writes the deadline field of
 * its objects and then hands them over with add() or renew(); the handlers run while the test runs
 * the loop. In most tests a handler writes its object's name to a shared vector, which is compared
 * with the expected order afterwards. The last two tests use worker threads and atomic flags or
 * counters instead, because there add() and remove() overlap with the loop serving timeouts.
 */
#include "libtessel/Socket/TimeoutManager.h"

#include "libtessel/Socket/EventLoop.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace timeout_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// Whole seconds since the epoch, the unit of every deadline here. The fraction is cut off, so
// now() - 1 is already past when it is set, while now() + 1 may be little more than an instant
// away.
int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Records its name in the shared vector whenever it is called. The vector is borrowed, so it must
// outlive the object; the tests declare it first.
struct Participant : TimeoutInterface {
    std::string name;
    std::vector<std::string>* order;
    // Optional extra step for one test, left empty when recording the name is enough. It gets the
    // object itself so that it can change the deadline or delete the object.
    std::function<void(Participant&)> onTimeout;
    Participant(std::string n, std::vector<std::string>* o)
        : name(std::move(n))
        , order(o)
    {
    }
    void timeoutHandler() override
    {
        // The name is recorded before the callback because the callback may throw or delete this
        // object. For the same reason no member may be touched after onTimeout returns.
        order->push_back(name);
        if (onTimeout)
            onTimeout(*this);
    }
};

} // namespace

TEST(Timeout, DueObjectsRunInDeadlineOrderThenInOrderOfAdding)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order), b("b", &order), c("c", &order), d("d", &order);
    // Two pairs share a deadline, and the adding order a, b, c, d differs from the deadline order.
    // The pair five seconds late goes first, b before d, then the pair one second late, a before
    // c, which gives b, d, a, c.
    a.deadline = now() - 1;
    b.deadline = now() - 5;
    c.deadline = now() - 1;
    d.deadline = now() - 5;
    tm.add(&a);
    tm.add(&b);
    tm.add(&c);
    tm.add(&d);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 4; }, 2.0));
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(Timeout, AddingAgainMovesTheObjectAndNeverDuplicatesIt)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order), b("b", &order);
    a.deadline = now() + 100;
    tm.add(&a);
    b.deadline = now() - 2;
    tm.add(&b);
    a.deadline = now() - 1;
    // The object is still queued under its distant deadline, so this add() has to move it behind
    // b. The next call repeats it with nothing changed, which must not create a second entry.
    tm.add(&a);
    tm.add(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 2; }, 2.0));
    // Two calls have been seen by now; the extra time lets a duplicate entry show up as a third
    // name.
    runFor(loop, 0.05);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST(Timeout, AddWithDeadlineZeroOnlyRemoves)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order), b("b", &order);
    a.deadline = now() - 1;
    tm.add(&a);
    b.deadline = now() - 1;
    tm.add(&b);
    // Both objects are due, so a would run as well if add() with a zero deadline left its old
    // entry in place.
    a.deadline = 0;
    tm.add(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 2.0));
    runFor(loop, 0.05);
    EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

TEST(Timeout, RemoveTakesTheObjectOutAndAnUnknownOneIsHarmless)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order), stranger("s", &order);
    a.deadline = now() - 1;
    tm.add(&a);
    // This object was never added. Removing it must not disturb the entry of a, which the next
    // line takes out.
    tm.remove(&stranger);
    tm.remove(&a);
    runFor(loop, 0.05);
    EXPECT_TRUE(order.empty());
    // Adding after the list ran empty arms the timer again.
    tm.add(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 2.0));
}

TEST(Timeout, HandlerThatRenewsItselfRunsAtTheNewDeadlineNotInTheSamePass)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order);
    std::vector<int64_t> when;
    // Renews only on the first call, so exactly two calls are expected. add() is used here from
    // inside the handler, while the manager is in the middle of its pass.
    a.onTimeout = [&](Participant& self) {
        when.push_back(now());
        if (when.size() == 1) {
            self.deadline = now() + 1;
            tm.add(&self);
        }
    };
    a.deadline = now() - 1;
    tm.add(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 2.0));
    runFor(loop, 0.05);
    EXPECT_EQ(order.size(), 1u);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 2; }, 4.0));
    // The new deadline was taken from now() after when[0] was stored, so it is at least when[0] +
    // 1, and the second call may not come before it.
    EXPECT_GE(when[1], when[0] + 1);
}

TEST(Timeout, ThrowingHandlerIsLoggedAndTheNextOneStillRuns)
{
    qvtest::CaptureLog log;
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order), b("b", &order);
    // The name is already in the vector when this throws, so the count of 2 below means that a was
    // called and that b ran in spite of the exception.
    a.onTimeout = [](Participant&) { throw std::runtime_error("nope"); };
    a.deadline = now() - 1;
    b.deadline = now() - 1;
    tm.add(&a);
    tm.add(&b);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 2; }, 2.0));
    EXPECT_EQ(log.count("Exception during timeout callback"), 1u);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, Log::ERR);
}

TEST(Timeout, HandlerMayDestroyItselfAndOthers)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    // Allocated with new because the handler of a deletes both objects; the test must not touch
    // either pointer after the loop has run.
    auto* a = new Participant("a", &order);
    auto* b = new Participant("b", &order);
    a->onTimeout = [&](Participant& self) {
        // b is due in the same pass and still queued, so it has to leave the manager before it is
        // deleted. Otherwise the pass would go on to a dangling pointer. Its name must therefore
        // be missing from the result.
        tm.remove(b);
        delete b;
        tm.remove(&self);
        delete &self;
    };
    a->deadline = now() - 1;
    b->deadline = now() - 1;
    tm.add(a);
    tm.add(b);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 2.0));
    runFor(loop, 0.05);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
}

// A renewed object keeps its earlier place; when that comes it must be
// queued again by its real deadline, not run, and one whose deadline was
// dropped by setting 0 alone must only go. The others due in that pass
// still run, in their order.
TEST(Timeout, RenewedPastItsPlaceRunsAtItsDeadlineAndADroppedOneNever)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant renewed("renewed", &order), dropped("dropped", &order), due("due", &order);
    int64_t renewedAt = 0;
    renewed.onTimeout = [&](Participant&) { renewedAt = now(); };
    // This deadline only fixes the place in the queue, ahead of the due object. It is replaced
    // below before the loop has run at all.
    renewed.deadline = now() - 2;
    tm.add(&renewed);
    dropped.deadline = now() - 2;
    tm.add(&dropped);
    due.deadline = now() - 1;
    tm.add(&due);
    // Far enough ahead that a loaded machine sees the due one run first.
    const int64_t later = now() + 3;
    // The deadline moves from two seconds ago to three seconds ahead. The pass reaches the old
    // place first, finds the deadline still in the future and must queue the object again for that
    // time.
    renewed.deadline = later;
    tm.renew(&renewed);
    // No call to the manager follows, so it can learn of the zero only when the old place comes
    // up.
    dropped.deadline = 0;
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 10.0));
    runFor(loop, 0.05);
    EXPECT_EQ(order, (std::vector<std::string>{"due"}));
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 2; }, 15.0));
    EXPECT_EQ(order.back(), "renewed");
    EXPECT_GE(renewedAt, later);
    // Taken out when its place came: a new deadline queues it afresh.
    dropped.deadline = now() - 1;
    // The object is no longer queued at this point, so renew() has to work like a first add()
    // here.
    tm.renew(&dropped);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 3; }, 10.0));
    EXPECT_EQ(order.back(), "dropped");
}

// Renewing to an earlier deadline moves the object forward at once, and the
// timer with it.
TEST(Timeout, RenewToAnEarlierDeadlineMovesTheObject)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order);
    a.deadline = now() + 100;
    tm.add(&a);
    // Lets the loop start waiting for the distant deadline first, so the call below needs a timer
    // that really moves. If it stayed put, nothing would fire within the two seconds allowed.
    runFor(loop, 0.05);
    a.deadline = now() - 1;
    tm.renew(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 2.0));
}

TEST(Timeout, FutureDeadlineFiresWhenItsSecondHasCome)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::vector<std::string> order;
    Participant a("a", &order);
    // Kept in a variable of its own so that the handler's time is compared with the very value
    // that was queued, not with a later reading of the clock.
    int64_t deadline = now() + 1;
    a.deadline = deadline;
    int64_t firedAt = 0;
    a.onTimeout = [&](Participant&) { firedAt = now(); };
    tm.add(&a);
    EXPECT_TRUE(runUntil(loop, [&] { return order.size() == 1; }, 4.0));
    EXPECT_GE(firedAt, deadline);
}

// The timer is only moved when the front comes earlier; these are the ways
// the front changes under it.
TEST(Timeout, TimerFollowsTheFrontWhicheverWayItMoves)
{
    // One way of changing the front of the queue: arrange() makes the calls, and fired lists the
    // names expected afterwards.
    struct Case {
        const char* what;
        std::function<void(TimeoutManager&, Participant&, Participant&)> arrange;
        std::vector<std::string> fired; // within the first seconds
    };
    const Case cases[] = {
        {"an earlier object behind a distant front",
         [](TimeoutManager& tm, Participant& far, Participant& soon) {
             far.deadline = now() + 100;
             tm.add(&far);
             soon.deadline = now() - 1;
             tm.add(&soon);
         },
         {"soon"}},
        {"the distant front itself moved earlier",
         [](TimeoutManager& tm, Participant& far, Participant&) {
             far.deadline = now() + 100;
             tm.add(&far);
             far.deadline = now() - 1;
             tm.add(&far);
         },
         {"far"}},
        {"the due front removed and a distant one left",
         [](TimeoutManager& tm, Participant& far, Participant& soon) {
             // The timer may already be set for the removed object. If it goes off, the new front
             // is still 100 seconds away and must not be run.
             soon.deadline = now() - 1;
             tm.add(&soon);
             far.deadline = now() + 100;
             tm.add(&far);
             tm.remove(&soon);
         },
         {}},
        {"everything removed, then a due one added",
         [](TimeoutManager& tm, Participant& far, Participant& soon) {
             far.deadline = now() + 100;
             tm.add(&far);
             tm.remove(&far);
             soon.deadline = now() - 1;
             tm.add(&soon);
         },
         {"soon"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventLoop loop;
        TimeoutManager tm;
        tm.init(loop);
        std::vector<std::string> order;
        Participant far("far", &order), soon("soon", &order);
        c.arrange(tm, far, soon);
        // With no name expected there is no count to wait for, so the loop runs for a fixed time
        // and the vector must still be empty.
        if (c.fired.empty())
            runFor(loop, 0.2);
        else
            EXPECT_TRUE(runUntil(loop, [&] { return order.size() == c.fired.size(); }, 2.0));
        EXPECT_EQ(order, c.fired);
        // In some cases far is still queued with its distant deadline. It is taken out here
        // because the participants are destroyed before tm, which was declared earlier.
        tm.remove(&far);
        tm.remove(&soon);
    }
}

TEST(Timeout, InitForANewLoopMakesANewTimer)
{
    TimeoutManager tm;
    std::vector<std::string> order;
    Participant a("a", &order);
    {
        EventLoop first;
        tm.init(first);
        // A repeated init() for the same loop must do no harm. The loop then dies while tm lives
        // on, so init() for the second loop must not go back to the old timer.
        tm.init(first);
    } // deletes the timer
    EventLoop second;
    tm.init(second);
    a.deadline = now() - 1;
    tm.add(&a);
    EXPECT_TRUE(runUntil(second, [&] { return order.size() == 1; }, 2.0));
}

// A worker destroys an object while the loop thread runs its handler: remove()
// in the destructor must wait, or the handler goes on in freed memory.
TEST(Timeout, RemoveFromAWorkerWaitsForTheRunningHandler)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    // The handshake: inHandler tells the worker that the handler has begun, removing tells the
    // handler that the worker is about to call remove(), and handlerDone shows whether remove()
    // came back too early.
    std::atomic<bool> inHandler{false}, removing{false}, handlerDone{false}, removeReturnedEarly{false};

    struct Slow : TimeoutInterface {
        std::atomic<bool>* in;
        std::atomic<bool>* removing;
        std::atomic<bool>* done;
        // Too long to be stored inside the string object, so its text lies in heap memory that is
        // freed with the object.
        std::string state = std::string(1024, 's');
        void timeoutHandler() override
        {
            *in = true;
            // Holds the handler open until the worker is at its remove() call, so that the two
            // overlap.
            while (!*removing)
                sched_yield();
            size_t sum = 0;
            // Reads a member over and over while giving up the processor, which leaves time for a
            // remove() that does not wait. The sum is 200 times 1024, or 204800.
            for (int i = 0; i < 200; ++i) {
                sum += state.size();
                sched_yield();
            }
            EXPECT_EQ(sum, 200u * 1024u);
            *done = true;
        }
    };
    auto* obj = new Slow;
    obj->in = &inHandler;
    obj->removing = &removing;
    obj->done = &handlerDone;
    obj->deadline = now() - 1;
    tm.add(obj);
    std::thread worker([&] {
        while (!inHandler)
            sched_yield();
        removing = true;
        tm.remove(obj);
        // Read directly after remove() returns and before the delete; if the handler has not
        // finished by then, remove() did not wait.
        if (!handlerDone)
            removeReturnedEarly = true;
        delete obj;
    });
    EXPECT_TRUE(runUntil(loop, [&] { return handlerDone.load(); }, 5.0));
    // The flag is final only once the worker has ended, and the worker still uses tm and obj until
    // then.
    worker.join();
    EXPECT_FALSE(removeReturnedEarly);
}

TEST(Timeout, WorkersAddAndRemoveWhileTheLoopServes)
{
    EventLoop loop;
    TimeoutManager tm;
    tm.init(loop);
    std::atomic<int> handled{0};
    struct Counter : TimeoutInterface {
        std::atomic<int>* n;
        void timeoutHandler() override { ++*n; }
    };
    constexpr int kWorkers = 4, kObjects = 50;
    // The manager is handed plain pointers, so the objects are held by unique_ptr: their addresses
    // stay the same while the vector grows.
    std::vector<std::unique_ptr<Counter>> objects;
    for (int i = 0; i < kWorkers * kObjects; ++i) {
        objects.push_back(std::make_unique<Counter>());
        objects.back()->n = &handled;
    }
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < kObjects; ++i) {
                    // Each worker has its own slice of 50 objects, worker 2 for example the
                    // indexes 100 to 149. No two workers write the same deadline, so the manager
                    // is the only thing they contend for.
                    Counter* c = objects[w * kObjects + i].get();
                    // Too far away to come due during the test, so these rounds must add nothing
                    // to the handled count.
                    c->deadline = now() + 100;
                    tm.add(c);
                    tm.remove(c);
                }
            for (int i = 0; i < kObjects; ++i) {
                Counter* c = objects[w * kObjects + i].get();
                c->deadline = now() - 1;
                tm.add(c);
            }
            // Counted before the wakeup, so a loop pass started by it already sees the new value.
            ++done;
            loop.wakeup();
        });
    EXPECT_TRUE(runUntil(loop, [&] { return done == kWorkers && handled == kWorkers * kObjects; }, 10.0));
    for (auto& t : workers)
        t.join();
    // The wait above ends at 200 calls; this repeats the comparison after the workers have been
    // joined.
    EXPECT_EQ(handled.load(), kWorkers * kObjects);
}

} // namespace timeout_test
