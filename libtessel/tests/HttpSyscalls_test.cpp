// What a request costs the server in system calls, counted on the threads
// that serve it: each runs under a seccomp filter that reports every call
// to a supervisor thread of the test, which counts it and lets it go on
// unchanged. Nothing outside the test is needed (no tracer, no privilege).

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include "HttpTestSupport.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

// A thread whose every system call is counted by number.
class CountedThread {
public:
    static constexpr size_t kCalls = 1024;
    using Counts = std::array<unsigned, kCalls>;

    explicit CountedThread(std::function<void()> body)
        : _thread([this, body = std::move(body)] {
            const int fd = install();
            // Stored without a system call: from here on each one waits
            // for the supervisor, which starts once it has the descriptor.
            _fd.store(fd < 0 ? -2 : fd);
            if (fd >= 0)
                body();
        })
    {
        while (_fd.load() == -1)
            std::this_thread::yield();
        if (_fd.load() >= 0)
            _supervisor = std::thread([this] { supervise(); });
    }
    ~CountedThread() { join(); }
    CountedThread(const CountedThread&) = delete;
    CountedThread& operator=(const CountedThread&) = delete;

    bool counting() const { return _fd.load() >= 0; }

    void join()
    {
        if (_thread.joinable())
            _thread.join();
        _stop = true;
        if (_supervisor.joinable())
            _supervisor.join();
        if (_fd.load() >= 0)
            ::close(_fd.exchange(-2));
    }

    Counts counts() const
    {
        Counts c{};
        for (size_t i = 0; i < kCalls; ++i)
            c[i] = _counts[i].load();
        return c;
    }

private:
    static int install()
    {
        if (kArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        struct sock_fprog prog {
            static_cast<unsigned short>(sizeof code / sizeof code[0]), code
        };
        return static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    }

    void supervise()
    {
        const int fd = _fd.load();
        struct seccomp_notif_sizes sizes {};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
            sizes = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
        // The kernel's structures may be larger than this header's.
        std::vector<unsigned char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<unsigned char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
        auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 20);
            if (r <= 0 || !(p.revents & POLLIN)) {
                // Without a thread left under the filter the descriptor
                // hangs up.
                if (_stop.load() || (r > 0 && (p.revents & (POLLHUP | POLLERR))))
                    return;
                continue;
            }
            std::fill(reqBuf.begin(), reqBuf.end(), 0);
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
                continue;
            if (req->data.nr >= 0 && static_cast<size_t>(req->data.nr) < kCalls)
                ++_counts[static_cast<size_t>(req->data.nr)];
            std::fill(respBuf.begin(), respBuf.end(), 0);
            resp->id = req->id;
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            // Fails only for a call a signal interrupted meanwhile.
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, resp);
        }
    }

    std::atomic<int> _fd{-1};
    std::atomic<bool> _stop{false};
    std::array<std::atomic<unsigned>, kCalls> _counts{};
    std::thread _thread;
    std::thread _supervisor;
};

unsigned calls(const CountedThread::Counts& before, const CountedThread::Counts& after, std::initializer_list<long> nrs)
{
    unsigned n = 0;
    for (long nr : nrs)
        n += after[static_cast<size_t>(nr)] - before[static_cast<size_t>(nr)];
    return n;
}

// Every call but the allocator's, whose number depends on the build (a
// sanitizer's allocator maps memory on its own schedule).
unsigned allCalls(const CountedThread::Counts& before, const CountedThread::Counts& after)
{
    unsigned n = 0;
    for (size_t i = 0; i < CountedThread::kCalls; ++i)
        n += after[i] - before[i];
    return n - calls(before, after, {SYS_mmap, SYS_munmap, SYS_mprotect, SYS_madvise, SYS_brk, SYS_mremap});
}

const std::initializer_list<long> kPolls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};
const std::initializer_list<long> kReads = {SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg};
const std::initializer_list<long> kWrites = {SYS_write, SYS_writev, SYS_sendto, SYS_sendmsg, SYS_sendfile};

void hello(HttpRequest& r)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add("hello\n");
    r.answer(res);
}

// The loop of the server runs on a counted thread until stopped.
struct CountedLoop {
    explicit CountedLoop(httptest::Server& s)
        : server(s)
        , thread([this] {
            while (!stop.load())
                server.loop.run();
        })
    {
    }
    ~CountedLoop()
    {
        stop = true;
        server.loop.wakeup();
        thread.join();
    }
    httptest::Server& server;
    std::atomic<bool> stop{false};
    CountedThread thread;
};

constexpr unsigned kRequests = 100;

TEST(HttpSyscalls, AGetServedOnTheLoopCostsOneReadOneWriteAndNoPoll)
{
    httptest::Server server;
    HttpRouter router(nullptr);
    router.get("/tiny", false, hello);
    server.route(router);
    CountedLoop loop(server);
    if (!loop.thread.counting())
        GTEST_SKIP() << "this kernel offers no seccomp user notification";
    httptest::BlockingClient client(server.port);
    // The connection's first request brings its accept and set-up.
    ASSERT_EQ(client.get("/tiny"), "hello\n");
    ASSERT_EQ(client.get("/tiny"), "hello\n");

    const auto before = loop.thread.counts();
    for (unsigned i = 0; i < kRequests; ++i)
        ASSERT_EQ(client.get("/tiny"), "hello\n") << i;
    const auto after = loop.thread.counts();

    EXPECT_EQ(calls(before, after, kPolls), 0u);
    EXPECT_EQ(calls(before, after, kReads), kRequests);
    EXPECT_EQ(calls(before, after, kWrites), kRequests);
    // Besides the two, the wait for the next request: a few more at most
    // for the loop's own timers on a slow machine.
    EXPECT_LE(allCalls(before, after), 3 * kRequests + 10);
}

// The job queue of the test: one counted worker thread.
using CountedWorker = httptest::BasicWorker<CountedThread>;

// The system calls of the loop thread and of the one worker while a kept-
// alive client asks kRequests GETs of a worker's route (after two that
// warm the connection up); false where this kernel cannot count them.
struct WorkerRoute {
    bool run()
    {
        httptest::Server server;
        CountedWorker worker;
        HttpRouter router([&worker](HttpRequest& r) { worker.push(r); });
        router.get("/worker", true, hello);
        server.route(router);
        CountedLoop loop(server);
        if (!loop.thread.counting() || !worker.thread().counting())
            return false;
        httptest::BlockingClient client(server.port);
        EXPECT_EQ(client.get("/worker"), "hello\n");
        EXPECT_EQ(client.get("/worker"), "hello\n");
        loopBefore = loop.thread.counts();
        workerBefore = worker.thread().counts();
        for (unsigned i = 0; i < kRequests; ++i)
            EXPECT_EQ(client.get("/worker"), "hello\n") << i;
        loopAfter = loop.thread.counts();
        workerAfter = worker.thread().counts();
        return true;
    }
    CountedThread::Counts loopBefore{}, loopAfter{}, workerBefore{}, workerAfter{};
};

// The worker asks whether its client is still there before it runs a read
// (a client gone meanwhile is not answered): what the loop has learnt of
// the stream answers that, and the kernel is asked once, at the hand-off.
TEST(HttpSyscalls, AGetHandedToAWorkerAsksTheKernelOnceForTheClientsEnd)
{
    WorkerRoute w;
    if (!w.run())
        GTEST_SKIP() << "this kernel offers no seccomp user notification";

    EXPECT_EQ(calls(w.loopBefore, w.loopAfter, kPolls) + calls(w.workerBefore, w.workerAfter, kPolls), kRequests);
}

} // namespace

namespace {

// A worker that answered a request whole on a kept-alive connection leaves
// the request's clean-up to the loop's next wake-up, which the client's next
// request brings: the worker writes its answers and hardly anything else (it
// woke the loop with a write of its own for every request), and the loop
// reads no wake-up the worker did not write.
TEST(HttpSyscalls, AWorkersAnswerOnAKeptAliveConnectionDoesNotWakeTheLoop)
{
    WorkerRoute w;
    if (!w.run())
        GTEST_SKIP() << "this kernel offers no seccomp user notification";

    // A request that reaches the loop before its predecessor's clean-up
    // is spooled (the worker was preempted after its answer) has the
    // worker wake the loop after all: on a busy machine a few do.
    const unsigned workerWrites = calls(w.workerBefore, w.workerAfter, kWrites);
    EXPECT_GE(workerWrites, kRequests);
    EXPECT_LE(workerWrites, kRequests + kRequests / 4);
    // The loop reads those wake-ups, and its deadline clock each time the
    // timer that bounds a clean-up's wait comes due (set, then read twice).
    EXPECT_LE(calls(w.loopBefore, w.loopAfter, {SYS_read, SYS_readv}),
              2 * calls(w.loopBefore, w.loopAfter, {SYS_timerfd_settime}) + (workerWrites - kRequests) + 5);
}

} // namespace
