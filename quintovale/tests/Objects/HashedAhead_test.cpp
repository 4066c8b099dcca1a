// Secrets hashed ahead of their save: the hash made ahead is the one the save
// takes, once; and however many threads hash at once, no more than the hash
// slots run, on threads of the lowest priority, so that readers keep a core
// of the ones the panel may run on and take one a hash runs on.

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Users/PasswordHash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Objects::HashedAhead;

std::atomic<int> gRunning{0};
std::atomic<int> gMostAtOnce{0};
std::atomic<int> gMade{0};

// A real hash of the panel's kind, counted while it runs.
std::string countedHash(const std::string& secret)
{
    const int now = ++gRunning;
    int most = gMostAtOnce.load();
    while (now > most && !gMostAtOnce.compare_exchange_weak(most, now)) {
    }
    std::string out = PasswordHash::pbkdf2(secret, {1, 2, 3, 4, 5, 6, 7, 8}, 100000);
    --gRunning;
    ++gMade;
    return out + ":" + std::to_string(gMade.load());
}

TEST(HashedAhead, TheSaveTakesTheHashMadeAheadOnceAndMakesItsOwnAfter)
{
    gMade = 0;
    const HashedAhead ahead(&countedHash, nlohmann::json{{"user", {{"password", "s3cret"}}}}, {"user", "password"});
    EXPECT_EQ(gMade.load(), 1);
    const std::string first = HashedAhead::take(&countedHash, "s3cret");
    EXPECT_EQ(gMade.load(), 1) << "the save hashed again";
    // A second row with the same secret gets a hash of its own.
    const std::string second = HashedAhead::take(&countedHash, "s3cret");
    EXPECT_EQ(gMade.load(), 2);
    EXPECT_NE(first, second);
    // Nothing made for another secret, an empty one or a path with no string.
    const HashedAhead none(&countedHash, nlohmann::json{{"user", {{"password", 42}}}}, {"user", "password"});
    const HashedAhead empty(&countedHash, std::string());
    EXPECT_EQ(gMade.load(), 2);
}

TEST(HashedAhead, NoMoreHashesRunAtOnceThanTheSlots)
{
    gRunning = 0;
    gMostAtOnce = 0;
    const unsigned slots = HashedAhead::slotCount();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4 * slots + 4; ++i)
        threads.emplace_back([i] {
            const HashedAhead ahead(&countedHash, "secret" + std::to_string(i));
            // A login's check runs on the same threads.
            HashedAhead::onHashThread([] {
                ++gRunning;
                int most = gMostAtOnce.load();
                while (gRunning > most && !gMostAtOnce.compare_exchange_weak(most, gRunning)) {
                }
                PasswordHash::pbkdf2("login", {1, 2, 3, 4, 5, 6, 7, 8}, 100000);
                --gRunning;
            });
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(gMostAtOnce.load(), static_cast<int>(slots));
    EXPECT_GE(gMostAtOnce.load(), 1);
}

// The slots follow the cores the process may run on, one left for the rest:
// a panel confined to two cores hashes one password at a time.
TEST(HashedAhead, TheSlotsAreTheCoresThePanelMayUseLessOne)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            cores.push_back(c);
    struct Case {
        size_t cores;
        unsigned slots;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {5, 4}, {8, 4}};
    for (const Case& c : cases) {
        if (cores.size() < c.cores)
            continue;
        unsigned got = 0;
        std::thread t([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < c.cores; ++i)
                CPU_SET(cores[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0)
                got = HashedAhead::slotCount();
        });
        t.join();
        EXPECT_EQ(got, c.slots) << c.cores << " cores";
    }
}

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Fields of /proc/self/task/<tid>/stat by the number proc(5) gives them.
std::string statField(pid_t tid, size_t number)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (size_t n = 3; n <= number && rest >> field; ++n)
        if (n == number)
            return field;
    return {};
}

// A save that finds nothing made ahead is inside its transaction: its hash
// is made on its own thread, at its own priority, and not at the hash
// threads' nice 19, which would keep the transaction's locks while readers
// have the cores.
TEST(HashedAhead, AHashNothingWasMadeAheadForIsMadeByTheSaverItself)
{
    static pid_t ranOn = 0;
    static std::string niceThere;
    const HashedAhead::Hasher where = [](const std::string&) {
        ranOn = gettid();
        niceThere = statField(gettid(), 19);
        return std::string("made");
    };
    EXPECT_EQ(HashedAhead::take(where, "unseen"), "made");
    EXPECT_EQ(ranOn, gettid());
    EXPECT_EQ(niceThere, statField(gettid(), 19));
    // Made ahead, the same hasher runs on a hash thread.
    const HashedAhead ahead(where, "seen");
    EXPECT_NE(ranOn, gettid());
    EXPECT_EQ(niceThere, "19");
    EXPECT_EQ(HashedAhead::take(where, "seen"), "made");
}

// A hash that runs until it is told to stop, on the one core the test runs
// on, and says on which thread it runs.
struct Spinner {
    std::mutex mtx;
    std::vector<pid_t> tids;
    std::vector<clockid_t> clocks;
    int cpu = 0;
    std::atomic<bool> stop{false};
};
Spinner* gSpinner = nullptr;

std::string spinningHash(const std::string& secret)
{
    Spinner& s = *gSpinner;
    cpu_set_t before, one;
    sched_getaffinity(0, sizeof before, &before);
    CPU_ZERO(&one);
    CPU_SET(s.cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    {
        const std::lock_guard<std::mutex> lock(s.mtx);
        s.tids.push_back(gettid());
        s.clocks.push_back(clock);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s.stop && std::chrono::steady_clock::now() < end)
        PasswordHash::pbkdf2(secret, {1, 2, 3, 4, 5, 6, 7, 8}, 1000);
    sched_setaffinity(0, sizeof before, &before);
    return "spun";
}

// A reader at the normal priority on the one core where every hash slot
// runs a hash keeps the core: the hashes run at nice 19 and get what the
// reader leaves. Measured as the hashes' processor time against the
// reader's over the same span, which the machine's other load does not
// change; the hashes at the reader's own priority got as much as it did
// each.
TEST(HashedAhead, AReaderOnTheCoreOfEveryRunningHashKeepsTheCore)
{
    HashedAhead::onHashThread([] {}); // the hash threads made on every core
    const unsigned slots = HashedAhead::slotCount();
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    Spinner spinner;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            spinner.cpu = c;
            break;
        }
    gSpinner = &spinner;
    std::vector<std::thread> askers;
    // Whatever the test ends with: the hashes stopped, this thread on its
    // cores again.
    struct Undo {
        Spinner& spinner;
        std::vector<std::thread>& askers;
        cpu_set_t& all;
        ~Undo()
        {
            spinner.stop = true;
            for (std::thread& t : askers)
                t.join();
            sched_setaffinity(0, sizeof all, &all);
            gSpinner = nullptr;
        }
    } undo{spinner, askers, all};
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(spinner.cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

    for (unsigned i = 0; i < slots; ++i)
        askers.emplace_back([i] { const HashedAhead ahead(&spinningHash, "spin" + std::to_string(i)); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto running = [&] {
        const std::lock_guard<std::mutex> lock(spinner.mtx);
        return spinner.clocks.size();
    };
    while (running() < slots && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(running(), slots);

    for (pid_t tid : spinner.tids) {
        EXPECT_NE(tid, gettid());
        EXPECT_EQ(statField(tid, 19), "19") << "nice of hash thread " << tid;
    }

    auto hashesCpu = [&] {
        double sum = 0;
        for (clockid_t c : spinner.clocks)
            sum += cpuSeconds(c);
        return sum;
    };
    const double hashes0 = hashesCpu(), reader0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    volatile uint64_t work = 0;
    while (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - reader0 < 0.3 && std::chrono::steady_clock::now() < end)
        for (int k = 0; k < 10000; ++k)
            work = work + static_cast<uint64_t>(k);
    const double reader = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - reader0, hashes = hashesCpu() - hashes0;
    EXPECT_GT(reader, 0.25);
    EXPECT_LT(hashes / reader, 0.25) << slots << " hashes had " << hashes << " s of the core, the reader " << reader
                                     << " s";
}

TEST(HashedAhead, WhatAHashThrowsReachesItsCallerAndAHashInsideOneRunsInPlace)
{
    EXPECT_THROW(HashedAhead::onHashThread([]() -> int { throw std::runtime_error("no salt"); }), std::runtime_error);
    std::thread::id outer, inner;
    const int got = HashedAhead::onHashThread([&] {
        outer = std::this_thread::get_id();
        return HashedAhead::onHashThread([&] {
            inner = std::this_thread::get_id();
            return 7;
        });
    });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(inner, outer);
    EXPECT_NE(outer, std::this_thread::get_id());
}

// The panel's supervisor forks its server: a child has none of its parent's
// hash threads and must not queue for them.
TEST(HashedAhead, AForkedChildHashesOnThreadsOfItsOwn)
{
    ASSERT_EQ(HashedAhead::onHashThread([] { return gettid(); }) != gettid(), true);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        const pid_t ran = HashedAhead::onHashThread([] { return gettid(); });
        _exit(ran != gettid() && statField(ran, 19) == "19" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child hung: signal " + std::to_string(WTERMSIG(status)) : "the child failed");
}

} // namespace
