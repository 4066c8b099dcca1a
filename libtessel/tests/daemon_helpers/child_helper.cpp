// Supervisor helper for the child manager tests: this process plays the
// program's main (detached supervisor) and drives a ChildManager exactly as
// the owner's contract says; the children are small ManagedChild classes
// whose behaviour each scenario chooses per start.
//
//   child_helper <scenario> <dir> [args]

#include "HelperMain.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/Socket/ChildManager.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ManagedChild.h"
#include "libtessel/Socket/SharedMemory.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

using helper::fact;

namespace {

using helper::Args;
using helper::statusText;

// Counters every process of a scenario sees (mapped before the first fork).
struct Shared {
    std::atomic<int> starts[4];
};
Shared* g_shared = nullptr;

class TestChild;
// The program owns its child definitions and deletes them once the manager
// is empty; in a forked child the manager has deleted them already.
std::vector<TestChild*> g_children;

class TestChild : public ManagedChild {
public:
    using body_t = std::function<void(TestChild&, int start)>;

    TestChild(const std::string& name, int slot, body_t body)
        : ManagedChild(name)
        , _slot(slot)
        , _body(std::move(body))
    {
        g_children.push_back(this);
    }
    void run() override
    {
        // A scenario cut short by its alarm must not leave workers behind.
        if (tiedToSupervisor)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int start = ++g_shared->starts[_slot];
        fact(name() + ".start", std::to_string(start) + " " + std::to_string(::getpid()) + " "
                + std::to_string(helper::monotonicNow()));
        _body(*this, start);
        fact(name() + ".return", std::to_string(start) + " " + std::to_string(helper::monotonicNow()));
    }

    // What the supervisor does around each fork of this child (unset:
    // nothing).
    std::function<void()> prepare, handedOver;
    void beforeFork() override
    {
        if (prepare)
            prepare();
    }
    void afterFork() override
    {
        if (handedOver)
            handedOver();
    }

    void markStartupDone() { _startupDone = true; }
    bool tiedToSupervisor = true;
    int supervisorEnd() const { return _sockets[0]; }
    int childEnd() const { return _sockets[1]; }

private:
    int _slot;
    body_t _body;
};

// The owner's loop of the contract. Returns in the supervisor once the
// manager is empty; a child whose work is over ends here with the manager's
// exit code.
int supervise(EventLoop& loop, ChildManager& manager, const std::function<void()>& afterIteration = {})
{
    for (;;) {
        if (!manager.run())
            std::_Exit(manager.exitCode());
        if (manager.empty())
            break;
        loop.run();
        if (afterIteration)
            afterIteration();
        if (manager.empty())
            break;
    }
    fact("supervisor.exitCode", manager.exitCode());
    for (TestChild* child : g_children)
        delete child;
    g_children.clear();
    return manager.exitCode();
}

// A second catch-all child watcher next to the manager's: records every end
// with its status as the kernel reported it.
EventWatcherChild* recordEnds(EventLoop& loop)
{
    return loop.watchChild(
        0,
        [](int pid, int status) {
            fact("reaped", std::to_string(pid) + " " + statusText(status) + " " + std::to_string(helper::monotonicNow()));
        },
        true);
}

void pauseForever()
{
    for (;;)
        ::pause();
}

void writeByte(int fd)
{
    char c = 1;
    helper::writeAll(fd, &c, 1);
}

// ---- scenarios ----------------------------------------------------------------------

// Exits 0 twice, then asks for a stop with 128 + 72.
int respawn(const std::string&, const Args&)
{
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [](TestChild&, int start) {
        if (start == 3)
            std::_Exit(200);
    });
    manager.add(worker);
    return supervise(loop, manager);
}

// B runs; A asks for a stop once B is up. stubborn: B ignores SIGTERM.
int stopRequest(const std::string&, const Args& args)
{
    bool stubborn = !args.empty() && args[0] == "stubborn";
    int ready[2];
    if (::pipe(ready) < 0)
        helper::fail("pipe");
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* a = new TestChild("A", 0, [&](TestChild&, int) {
        char c;
        helper::readByte(ready[0], c);
        fact("A.exit200", std::to_string(helper::monotonicNow()));
        std::_Exit(200);
    });
    auto* b = new TestChild("B", 1, [&](TestChild&, int) {
        if (stubborn)
            ::signal(SIGTERM, SIG_IGN);
        writeByte(ready[1]);
        pauseForever();
    });
    manager.add(a);
    manager.add(b);
    return supervise(loop, manager);
}

// A worker that ends at once every time; "two": a steady child runs next to it.
int storm(const std::string&, const Args& args)
{
    bool two = !args.empty() && args[0] == "two";
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [](TestChild&, int) {});
    auto* steady = new TestChild("steady", 1, [](TestChild&, int) { pauseForever(); });
    manager.add(worker);
    if (two)
        manager.add(steady);
    return supervise(loop, manager);
}

// The supervisor's steps around each fork, each recorded with the process
// it ran in: the second preparation fails ("always": every one), the
// worker ends at once the first time and asks for a stop the second.
int forkSteps(const std::string&, const Args& args)
{
    const bool always = !args.empty() && args[0] == "always";
    fact("supervisor.pid", ::getpid());
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [](TestChild&, int start) {
        if (start == 2)
            std::_Exit(200);
    });
    int prepared = 0;
    worker->prepare = [&] {
        ++prepared;
        fact("worker.beforeFork", std::to_string(prepared) + " " + std::to_string(::getpid()) + " " +
                                      std::to_string(helper::monotonicNow()));
        if (always || prepared == 2)
            throw std::runtime_error("port taken");
    };
    worker->handedOver = [&] { fact("worker.afterFork", ::getpid()); };
    manager.add(worker);
    return supervise(loop, manager);
}

// Both children report the signal that ends them; a third child is added
// after the stop and must never start.
int shutdownScenario(const std::string&, const Args& args)
{
    std::string mode = args.empty() ? "graceful" : args[0];
    int ready[2];
    if (::pipe(ready) < 0)
        helper::fail("pipe");
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto body = [&](TestChild& self, int) {
        static std::string prefix;
        prefix = self.name() + ".signal=";
        auto handler = [](int sig) {
            char line[64];
            int n = std::snprintf(line, sizeof(line), "%s%d\n", prefix.c_str(), sig);
            helper::factRaw(line, static_cast<size_t>(n));
            std::_Exit(0);
        };
        if (mode == "graceful-stubborn") {
            ::signal(SIGINT, SIG_IGN);
        } else {
            ::signal(SIGINT, handler);
            ::signal(SIGTERM, handler);
        }
        writeByte(ready[1]);
        pauseForever();
    };
    auto* a = new TestChild("A", 0, body);
    auto* b = new TestChild("B", 1, body);
    auto* late = new TestChild("late", 2, [](TestChild&, int) {});
    manager.add(a);
    manager.add(b);

    // With a child that ignores SIGINT a graceful stop never ends by itself:
    // after longer than a SIGKILL escalation would take, an immediate stop
    // ends it.
    EventWatcherTimer* later = loop.watchTimer(
        11.0,
        [&](int) {
            fact("later.fired", std::to_string(helper::monotonicNow()));
            manager.shutdown(true);
        },
        false, false);
    int seen = 0;
    EventWatcherIO* watcher = loop.watchIO(ready[0], EV_READ, [&](int) {
        char c;
        helper::readByte(ready[0], c);
        if (++seen < 2)
            return;
        manager.add(late);
        fact("shutdown", std::to_string(helper::monotonicNow()));
        manager.shutdown(mode == "immediate");
        fact("empty.afterShutdown", manager.empty());
        if (mode == "graceful-stubborn")
            later->start();
    });
    int code = supervise(loop, manager);
    delete later;
    delete watcher;
    return code;
}

int restart(const std::string&, const Args&)
{
    int ready[2];
    if (::pipe(ready) < 0)
        helper::fail("pipe");
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [&](TestChild&, int start) {
        if (start == 2)
            std::_Exit(200);
        writeByte(ready[1]);
        pauseForever();
    });
    manager.add(worker);
    EventWatcherIO* watcher = loop.watchIO(ready[0], EV_READ, [&](int) {
        char c;
        helper::readByte(ready[0], c);
        manager.restartChildren();
    });
    int code = supervise(loop, manager);
    delete watcher;
    return code;
}

__attribute__((noinline)) void crashHere()
{
    ::raise(SIGSEGV);
    // Keeps the call from being a tail call, so the frame stays visible.
    asm volatile("");
}

int crash(const std::string& dir, const Args&)
{
    // No core files from the deliberate crashes.
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    // As the programs do it: the supervisor's pid, then the crash record.
    SharedMemory segment(dir + "/service.pid", 0x1234, 280, true);
    auto* base = static_cast<char*>(segment.attach());
    *reinterpret_cast<int*>(base) = ::getpid();
    auto* record = reinterpret_cast<ChildManager::backtrace_st*>(base + 8);

    ChildManager::setCrashReportHandler([](nlohmann::json&& report) { fact("report", report.dump()); });
    EventLoop loop;
    ChildManager manager(loop, record);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [record](TestChild&, int start) {
        switch (start) {
        case 1:
        case 2:
            crashHere();
            break;
        case 3:
            std::abort();
        case 4:
            // A record that names another process (here the supervisor)
            // must stay as it is when this child's end is reported.
            record->pid = ::getppid();
            record->signal = 99;
            record->frameCount = 0;
            record->valid = 1;
            break;
        default:
            std::_Exit(200);
        }
    });
    manager.add(worker);
    int code = supervise(loop, manager);
    fact("record.valid", record->valid);
    fact("record.pid", record->pid == ::getpid() ? "supervisor" : std::to_string(record->pid));
    segment.remove();
    return code;
}

int exceptionScenario(const std::string&, const Args&)
{
    ExceptionTracer::enable();
    ChildManager::setCrashReportHandler([](nlohmann::json&& report) { fact("report", report.dump()); });
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    recordEnds(loop);
    auto* worker = new TestChild("worker", 0, [](TestChild& self, int start) {
        switch (start) {
        case 1:
            throw std::runtime_error("boom before start-up");
        case 2:
            self.markStartupDone();
            throw std::runtime_error("boom after start-up");
        case 3:
            self.markStartupDone();
            throw 42;
        case 4:
            self.markStartupDone();
            try {
                throw DB::DBException(nullptr, nullptr);
            } catch (...) {
                std::throw_with_nested(DB::DBException(nullptr, nullptr));
            }
        default:
            std::_Exit(200);
        }
    });
    manager.add(worker);
    return supervise(loop, manager);
}

// After a rotation in the supervisor the child's next line lands in the new
// file through the same descriptor number.
int logRotate(const std::string& dir, const Args&)
{
    const std::string path = dir + "/app.log";
    LogChannelFile file(path, Log::DEBUG, {});
    int ready[2], go[2];
    if (::pipe(ready) < 0 || ::pipe(go) < 0)
        helper::fail("pipe");
    EventLoop loop;
    ChildManager manager(loop, nullptr);
    file.reOpenCallback([&manager](int fd) { manager.reOpenLogCallback(fd); });
    auto* worker = new TestChild("worker", 0, [&](TestChild& self, int) {
        EventLoop own;
        self.watchFdUpdate(own);
        fact("child.fd.before", file.fd());
        bool done = false;
        EventWatcherOneShotTimer* recheck = nullptr;
        // The descriptor message was sent before "go", but the pair's own
        // watcher may only take it in a later iteration: look again on the
        // next one until the log descriptor refers to the file at the path.
        std::function<void()> logOnceRotated = [&] {
            struct stat mine, current;
            ::fstat(file.fd(), &mine);
            if (::stat(path.c_str(), &current) < 0 || mine.st_ino != current.st_ino) {
                delete recheck;
                recheck = own.watchTimerOneShot(0.0, [&](int) { logOnceRotated(); });
                return;
            }
            Log::log(Log::INFO, 0, nullptr, 0, "child line after rotation");
            fact("child.fd.after", file.fd());
            done = true;
        };
        EventWatcherIO* goWatcher = own.watchIO(go[0], EV_READ, [&](int) {
            char c;
            helper::readByte(go[0], c);
            goWatcher->stop();
            logOnceRotated();
        });
        writeByte(ready[1]);
        while (!done)
            own.run();
        std::_Exit(200);
    });
    manager.add(worker);
    EventWatcherIO* watcher = loop.watchIO(ready[0], EV_READ, [&](int) {
        char c;
        helper::readByte(ready[0], c);
        if (::rename(path.c_str(), (path + ".1").c_str()) < 0)
            helper::fail("rename");
        fact("supervisor.reopen", file.reOpen());
        fact("supervisor.fd", file.fd());
        writeByte(go[1]);
    });
    int code = supervise(loop, manager);
    delete watcher;
    return code;
}

// The supervisor is killed; its watching child notices end of file on its
// pair and ends itself through its ordinary SIGTERM handling.
int supervisorGone(const std::string&, const Args&)
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ready[2];
    if (::pipe(ready) < 0)
        helper::fail("pipe");
    pid_t supervisor = ::fork();
    if (supervisor == 0) {
        ::close(ready[0]);
        EventLoop loop;
        ChildManager manager(loop, nullptr);
        auto* worker = new TestChild("worker", 0, [&](TestChild& self, int) {
            EventLoop own;
            self.watchFdUpdate(own);
            bool stop = false;
            EventWatcherSignal* term = own.watchSignal(SIGTERM, [&](int) {
                fact("worker.sigterm", 1);
                stop = true;
            });
            writeByte(ready[1]);
            ::close(ready[1]);
            while (!stop)
                own.run();
            delete term;
        });
        worker->tiedToSupervisor = false;
        manager.add(worker);
        supervise(loop, manager);
        std::_Exit(0);
    }
    ::close(ready[1]);
    char c;
    if (!helper::readByte(ready[0], c))
        helper::fail("worker never got ready");
    ::kill(supervisor, SIGKILL);
    int status;
    pid_t p;
    while ((p = ::wait(&status)) > 0 || errno == EINTR) {
        if (p > 0)
            fact(p == supervisor ? "supervisor.status" : "worker.status", statusText(status));
    }
    return 0;
}

const std::map<std::string, helper::Scenario>& scenarios()
{
    static const std::map<std::string, helper::Scenario> table = {
        {"respawn", respawn},
        {"stop-request", stopRequest},
        {"storm", storm},
        {"fork-steps", forkSteps},
        {"shutdown", shutdownScenario},
        {"restart", restart},
        {"crash", crash},
        {"exception", exceptionScenario},
        {"logrotate", logRotate},
        {"supervisor-gone", supervisorGone},
    };
    return table;
}

} // namespace

int main(int argc, char** argv)
{
    return helper::runScenario(argc, argv, scenarios(), [] {
        void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            helper::fail("mmap");
        g_shared = new (mem) Shared{};
    });
}
