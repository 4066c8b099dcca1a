// A supervisor with one managed child that fails, as the programs run it,
// reporting through CrashReport to the test's HTTP peer. Everything logged
// goes to standard output as "log <level> <text>" lines.
//
//   crash_helper signal <dir> <url> <marker>
//       The first start crashes with SIGSEGV; the supervisor's report is held
//       by the peer until the second start (forked while the report is in
//       flight) releases it through <url's host>/release/held, then ends the
//       service with exit status 128.
//   crash_helper exception <dir> <url> <marker>
//       The first start throws; the child reports before it exits. The
//       second start ends the service.
//
// Exit status: 0 when the service ended and every report was answered.

#include "libtessel/Socket/ChildManager.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/ManagedChild.h"
#include "libtessel/Util/CrashReport.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> g_reportsAnswered{0};

class StdoutLog : public LogChannel {
public:
    StdoutLog()
        : LogChannel(Log::DEBUG, {})
    {
    }
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        std::string line = "log " + std::to_string(level) + " " + text + "\n";
        (void)!::write(1, line.data(), line.size());
        if (text == "Crash report successfully submitted." ||
            text.rfind("Failed to submit crash report", 0) == 0 ||
            text.rfind("Curl error while submitting crash report", 0) == 0)
            ++g_reportsAnswered;
    }
};

// Counts starts across forks in a file: each process is a fresh copy.
int nextStart(const std::string& dir)
{
    int fd = ::open((dir + "/starts").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(fd, "x", 1);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return static_cast<int>(st.st_size);
}

__attribute__((noinline)) void crashHere()
{
    ::raise(SIGSEGV);
    asm volatile("");
}

class Worker : public ManagedChild {
public:
    Worker(std::string mode, std::string dir, std::string releaseUrl)
        : ManagedChild("worker")
        , _mode(std::move(mode))
        , _dir(std::move(dir))
        , _releaseUrl(std::move(releaseUrl))
    {
    }

    void run() override
    {
        int start = nextStart(_dir);
        if (start == 1) {
            if (_mode == "signal")
                crashHere();
            throw std::runtime_error("worker failed to start");
        }
        if (_mode == "signal") {
            // Forked while the supervisor's report was in flight: let it go.
            HttpClient client;
            client.setUrl(_releaseUrl, Http::GET);
            HttpResult result;
            client.execute(&result);
        }
        std::_Exit(128);
    }

private:
    std::string _mode;
    std::string _dir;
    std::string _releaseUrl;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string mode = argv[1], dir = argv[2], url = argv[3], marker = argv[4];
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ExceptionTracer::enable();
    StdoutLog log;

    auto* record = static_cast<ChildManager::backtrace_st*>(::mmap(
        nullptr, sizeof(ChildManager::backtrace_st), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    record->valid = 0;

    cURLpp::init(nullptr, 3);
    EventLoop loop;
    cURLpp::init(&loop, 3);
    CrashReport::init(url, nlohmann::json{{"program", "crash_helper"}}, marker);

    const std::string base = url.substr(0, url.find('/', url.find("//") + 2));
    auto* worker = new Worker(mode, dir, base + "/release/held");
    int code = 3;
    {
        ChildManager manager(loop, record);
        manager.add(worker);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        EventWatcherTimer* tick = loop.watchTimer(0.05, [](int) {}, true, true);
        for (;;) {
            if (!manager.run())
                return manager.exitCode();
            loop.run();
            const bool reportsDone = mode != "signal" || g_reportsAnswered.load() > 0;
            if (manager.empty() && reportsDone) {
                code = manager.exitCode();
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                break;
        }
        delete tick;
    }
    delete worker;
    cURLpp::cleanup();
    std::printf("exit %d\n", code);
    return code;
}
