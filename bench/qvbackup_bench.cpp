// Backup and restore of a 1 GiB tree (a few large files of mixed
// compressibility and many small ones) through the real qvbackup, driven by
// the agent peer as the panel drives it, against borg create / borg extract
// and restic backup / restic restore run directly on the same tree with the
// same settings. Figures: wall time of each, the ratio reference /
// qvbackup (goal >= 0.95) and the daemon's resident memory (supervisor and
// worker) after the runs. Needs root (the daemon refuses anything else).

#include "TestSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void writeFile(const std::string& path, size_t bytes, bool random)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'a');
    uint64_t x = 88172645463325252ull ^ bytes ^ std::hash<std::string>{}(path);
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            uint64_t v = random ? x : (x & 0x0f0f0f0f0f0f0f0full);
            std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

// 1 GiB: eight 96 MiB files (half random, half compressible) and 4096 files
// of 64 KiB in 64 directories.
const std::string& tree()
{
    static testsupport::TempDir dir{"qvbbench"};
    static bool made = false;
    if (!made) {
        std::string root = dir.file("src/tree");
        std::filesystem::create_directories(root);
        for (int i = 0; i < 8; ++i)
            writeFile(root + "/large" + std::to_string(i), 96u << 20, i % 2 == 0);
        for (int d = 0; d < 64; ++d) {
            std::string sub = root + "/d" + std::to_string(d);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < 64; ++f)
                writeFile(sub + "/f" + std::to_string(f), 64u << 10, f % 2 == 0);
        }
        made = true;
    }
    static std::string src = dir.file("src");
    return src;
}

// The daemon with its agent peer, talking line by line.
class Daemon {
public:
    Daemon() : _dir("qvbbenchd")
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        _peer = fork();
        if (_peer == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(QV_AGENT_PEER, QV_AGENT_PEER, _dir.file("agent.sock").c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        _to = in[1];
        _from = out[0];
        expect([](const json& e) { return e["event"] == "listening"; });
        _daemon = fork();
        if (_daemon == 0) {
            int log = open(_dir.file("console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execl(QV_BACKUP, QV_BACKUP, "-f", "-l", _dir.file("agent.sock").c_str(), "-p", _dir.file("pid").c_str(),
                  nullptr);
            _exit(127);
        }
        int status = 0;
        json auth;
        try {
            auth = expect([](const json& e) { return e["event"] == "auth"; });
        } catch (...) {
            if (waitpid(_daemon, &status, WNOHANG) == _daemon)
                throw std::runtime_error("the daemon ended with " + std::to_string(WEXITSTATUS(status)) + ": " +
                                         testsupport::readFile(_dir.file("console")));
            throw;
        }
        worker = auth["pid"].get<pid_t>();
        // A job on a loaded machine may take long.
        _waitMs = 1800 * 1000;
    }
    ~Daemon()
    {
        kill(_daemon, SIGTERM);
        waitpid(_daemon, nullptr, 0);
        close(_to);
        waitpid(_peer, nullptr, 0);
        close(_from);
    }
    json run(const std::string& cmd, const json& data)
    {
        unsigned id = ++_task;
        std::string line = json{{"cmd", cmd}, {"taskId", id}, {"data", data}}.dump() + "\n";
        if (write(_to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to peer");
        return expect([&](const json& e) {
            return e["event"] == "packet" && e["taskId"] == id && e["cmd"] == cmd + ".status" &&
                   e["data"].value("running", true) == false;
        })["data"];
    }
    long rssKb(pid_t pid) const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        long value = 0;
        while (in >> key) {
            if (key == "VmRSS:") {
                in >> value;
                return value;
            }
            in.ignore(4096, '\n');
        }
        return 0;
    }
    pid_t supervisor() const { return _daemon; }
    pid_t worker = -1;

private:
    template <typename F>
    json expect(F match)
    {
        for (;;) {
            size_t lf;
            while ((lf = _buf.find('\n')) != std::string::npos) {
                json e = json::parse(_buf.substr(0, lf));
                _buf.erase(0, lf + 1);
                if (match(e))
                    return e;
            }
            pollfd p{_from, POLLIN, 0};
            if (poll(&p, 1, _waitMs) <= 0)
                throw std::runtime_error("no answer from the daemon: " + testsupport::readFile(_dir.file("console")));
            char b[4096];
            ssize_t n = read(_from, b, sizeof b);
            if (n <= 0)
                throw std::runtime_error("agent peer ended");
            _buf.append(b, static_cast<size_t>(n));
        }
    }
    testsupport::TempDir _dir;
    pid_t _peer = -1, _daemon = -1;
    int _to = -1, _from = -1;
    std::string _buf;
    unsigned _task = 0;
    int _waitMs = 60 * 1000;
};

double shell(const std::string& command)
{
    // Each run starts with nothing left to write back from the one before.
    ::sync();
    auto t = Clock::now();
    auto r = testsupport::run({"/bin/sh", "-c", command});
    if (r.status != 0)
        throw std::runtime_error(command + ": " + r.out);
    return since(t);
}

void BM_BackupAndRestore(benchmark::State& state, const std::string& tool)
{
    const std::string& src = tree();
    for (auto _ : state) {
        testsupport::TempDir work{"qvbbenchw"};
        const char* password = "bench secret";
        setenv("BORG_PASSPHRASE", password, 1);
        setenv("RESTIC_PASSWORD", password, 1);
        setenv("BORG_BASE_DIR", work.file("borgbase").c_str(), 1);
        setenv("RESTIC_CACHE_DIR", work.file("resticcache").c_str(), 1);
        std::string directRepo = work.file("direct"), daemonRepo = work.file("daemon");
        std::filesystem::create_directories(work.file("out-direct"));
        std::filesystem::create_directories(work.file("out-daemon"));
        double directBackup, directRestore;
        if (tool == "borg") {
            shell("borg init -e repokey " + directRepo);
            directBackup = shell("cd " + src + " && borg --log-json create --json --stats " + directRepo + "::a tree >/dev/null 2>&1");
            directRestore = shell("cd " + work.file("out-direct") + " && borg --log-json extract " + directRepo + "::a tree");
        } else {
            shell("restic -r " + directRepo + " --quiet init");
            directBackup = shell("cd " + src + " && restic -r " + directRepo + " --tag=a --json backup tree >/dev/null");
            directRestore = shell("cd " + work.file("out-direct") + " && restic -r " + directRepo +
                                  " restore latest --include=tree --target=./ >/dev/null");
        }

        Daemon d;
        json storage = {{"type", tool}, {"protocol", "local"}, {"path", daemonRepo}, {"user", "root"},
                        {"password", password}};
        json base = {{"cacheBaseDir", work.file("cache")}, {"storage", storage}};
        if (d.run("backup.init", base)["success"] != true)
            throw std::runtime_error("init failed");
        json backup = base;
        backup["storage"]["name"] = "a";
        backup["target"] = {{"type", "files"}, {"basepath", src}, {"paths", {"tree"}}};
        ::sync();
        auto t = Clock::now();
        json b = d.run("backup.backup", backup);
        double daemonBackup = since(t);
        if (b["success"] != true)
            throw std::runtime_error("backup failed: " + b.dump());
        json restore = base;
        restore["storage"]["name"] = b["name"];
        restore["target"] = {{"type", "files"}, {"basepath", work.file("out-daemon")}, {"paths", {"tree"}}};
        ::sync();
        t = Clock::now();
        json r = d.run("backup.restore", restore);
        double daemonRestore = since(t);
        if (r["success"] != true)
            throw std::runtime_error("restore failed: " + r.dump());

        state.SetIterationTime(daemonBackup + daemonRestore);
        state.counters["direct_backup_s"] = directBackup;
        state.counters["qvbackup_backup_s"] = daemonBackup;
        state.counters["backup_ratio"] = directBackup / daemonBackup;
        state.counters["direct_restore_s"] = directRestore;
        state.counters["qvbackup_restore_s"] = daemonRestore;
        state.counters["restore_ratio"] = directRestore / daemonRestore;
        state.counters["worker_rss_kb"] = static_cast<double>(d.rssKb(d.worker));
        state.counters["supervisor_rss_kb"] = static_cast<double>(d.rssKb(d.supervisor()));
    }
}

BENCHMARK_CAPTURE(BM_BackupAndRestore, borg, std::string("borg"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_BackupAndRestore, restic, std::string("restic"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
