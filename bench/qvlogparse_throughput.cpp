// Lines per second through the log parser's reader and a three-rule Postfix
// configuration, against `grep -cE` with the same three patterns over the
// same file, measured in turns in one run. Both wall-clock and CPU time are
// reported: on a shared machine the wall-clock ratio moves with what else
// runs, while the CPU seconds of each side (the parser's thread, grep's
// process) move much less.
//
// The file holds 2 million generated Postfix lines: per message a connect,
// a cleanup, the queue manager's "from=" line, one or two deliveries and the
// queue manager's "removed" line, with some unrelated daemon lines between.
#include "BenchSmoke.h"
#include "LPConfiguration.h"
#include "LogWatcher.h"
#include "Parser.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

namespace {

// QV_BENCH_LINES makes a smaller file for profiling; the figure is taken
// with the default.
const long kLines = std::getenv("QV_BENCH_LINES") ? std::atol(std::getenv("QV_BENCH_LINES")) : 2000000;

// Written in the subset that PCRE and POSIX extended expressions share, so
// that both tools search for the same thing.
const char* const kNew = "postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): from=<([^>]*)>, size=([0-9]+)";
const char* const kUpdate = "postfix/(smtp|lmtp|virtual)\\[[0-9]+\\]: ([0-9A-F]+): to=<([^>]*)>.*, (status=sent)";
const char* const kDone = "postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): removed";

struct Corpus {
    std::string dir;
    std::string log;
    std::string conf;

    Corpus()
    {
        char tmpl[] = "/tmp/qvlogparse_benchXXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        log = dir + "/mail.log";
        conf = dir + "/qvlogparse.conf";
        FILE* c = std::fopen(conf.c_str(), "w");
        std::fprintf(c, "%s\nOUTPUT-FILE: %s/smtp.stats\nNEW: IfS %s\nUPDATE: -ItE %s\nDONE: I %s\n", log.c_str(),
            dir.c_str(), kNew, kUpdate, kDone);
        std::fclose(c);

        FILE* f = std::fopen(log.c_str(), "w");
        std::string buf;
        buf.reserve(1 << 20);
        long lines = 0;
        unsigned long id = 0x3F1A20000;
        unsigned x = 1;
        auto rnd = [&x] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7fff; };
        char line[512];
        auto put = [&](int n) {
            buf.append(line, static_cast<size_t>(n));
            ++lines;
            if (buf.size() > (1 << 20) - 512) {
                std::fwrite(buf.data(), 1, buf.size(), f);
                buf.clear();
            }
        };
        const char* stamp = "Dec 17 12:00:00 mx1";
        while (lines < kLines) {
            ++id;
            unsigned pid = 1000 + rnd() % 9000;
            unsigned user = rnd() % 500, dom = rnd() % 40, rcptUser = rnd() % 800, rcptDom = rnd() % 60;
            put(std::snprintf(line, sizeof line, "%s postfix/smtpd[%u]: connect from mail%u.example.net[192.0.2.%u]\n",
                stamp, pid, dom, rnd() % 250));
            put(std::snprintf(line, sizeof line, "%s postfix/cleanup[%u]: %lX: message-id=<%u.%lu@example.org>\n",
                stamp, pid + 1, id, rnd(), id));
            put(std::snprintf(line, sizeof line,
                "%s postfix/qmgr[812]: %lX: from=<user%u@domain%u.example>, size=%u, nrcpt=1 (queue active)\n", stamp,
                id, user, dom, 500 + rnd() * 7));
            int deliveries = 1 + (rnd() % 4 == 0);
            for (int d = 0; d < deliveries; ++d)
                put(std::snprintf(line, sizeof line,
                    "%s postfix/smtp[%u]: %lX: to=<rcpt%u@host%u.example>, relay=mx.host%u.example[198.51.100.%u]:25, "
                    "delay=0.%u, delays=0.01/0/0.1/0.2, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as %X)\n",
                    stamp, pid + 2, id, rcptUser + d, rcptDom, rcptDom, rnd() % 250, rnd() % 100, rnd()));
            put(std::snprintf(line, sizeof line, "%s postfix/qmgr[812]: %lX: removed\n", stamp, id));
            if (rnd() % 3 == 0)
                put(std::snprintf(line, sizeof line, "%s dovecot: imap-login: Login: user=<user%u@domain%u.example>, "
                    "method=PLAIN, rip=203.0.113.%u, lip=192.0.2.1, mpid=%u, TLS\n", stamp, user, dom, rnd() % 250, pid));
            put(std::snprintf(line, sizeof line, "%s postfix/smtpd[%u]: disconnect from mail%u.example.net[192.0.2.%u] "
                "ehlo=1 mail=1 rcpt=1 data=1 quit=1 commands=5\n", stamp, pid, dom, rnd() % 250));
        }
        std::fwrite(buf.data(), 1, buf.size(), f);
        std::fclose(f);
        this->lines = lines;
    }
    ~Corpus() { std::filesystem::remove_all(dir); }
    long lines = 0;
};

Corpus& corpus()
{
    static Corpus c;
    return c;
}

// The daemon's own path: read in chunks, split into lines, every rule on
// every line. Returns the lines handed on.
long parseFile(const Corpus& c, const LPConfiguration& config)
{
    Parser parser(config.getLogfiles().front());
    LineSplitter splitter;
    long lines = 0;
    int fd = ::open(c.log.c_str(), O_RDONLY | O_CLOEXEC);
    const time_t now = Parser::monotonicNow();
    auto hand = [&](const char* line, size_t len) {
        parser.parse(line, len, now);
        ++lines;
    };
    for (;;) {
        ssize_t n = ::read(fd, splitter.space(), LineSplitter::kChunk);
        if (n <= 0)
            break;
        splitter.feed(static_cast<size_t>(n), hand);
    }
    ::close(fd);
    benchmark::DoNotOptimize(parser.getStats().size());
    return lines;
}

double threadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Seconds {
    double wall = 0;
    double cpu = 0;
};

Seconds grepSeconds(const Corpus& c)
{
    std::string out = c.dir + "/grep.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"grep", "-cE", "-e", kNew, "-e", kUpdate, "-e", kDone, c.log.c_str(), nullptr};
    // Bytes, like the parser: in a UTF-8 locale grep is many times slower
    // on these patterns, which would flatter the parser.
    char lcAll[] = "LC_ALL=C";
    char* env[] = {lcAll, nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char* const*>(argv), env) != 0)
        throw std::runtime_error("grep could not be started");
    int st = 0;
    struct rusage ru = {};
    wait4(pid, &st, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    auto sec = [](const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return {std::chrono::duration<double>(t1 - t0).count(), sec(ru.ru_utime) + sec(ru.ru_stime)};
}

void BM_QvlogparseAgainstGrep(benchmark::State& state)
{
    const Corpus& c = corpus();
    LPConfiguration config(c.conf);
    // Warm the page cache for both.
    parseFile(c, config);
    grepSeconds(c);
    double ours = 0, grep = 0, oursCpu = 0, grepCpu = 0;
    long lines = 0;
    for (auto _ : state) {
        const double cpu0 = threadCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        lines = parseFile(c, config);
        auto t1 = std::chrono::steady_clock::now();
        oursCpu += threadCpuSeconds() - cpu0;
        double s = std::chrono::duration<double>(t1 - t0).count();
        ours += s;
        const Seconds g = grepSeconds(c);
        grep += g.wall;
        grepCpu += g.cpu;
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["qvlogparse_lines_per_s"] = static_cast<double>(lines) * n / ours;
    state.counters["grep_lines_per_s"] = static_cast<double>(lines) * n / grep;
    state.counters["ratio_qvlogparse_to_grep"] = grep / ours;
    state.counters["cpu_ratio_qvlogparse_to_grep"] = grepCpu / oursCpu;
}
BENCHMARK(BM_QvlogparseAgainstGrep)->UseManualTime()->Iterations(benchsmoke::iterations(5))->Unit(benchmark::kMillisecond);

} // namespace
