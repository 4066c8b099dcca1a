// Backup and restore of a 1 GiB tree (a few large files of mixed
// compressibility and many small ones) through the real qvbackup, driven by
// the agent peer as the panel drives it, against borg create / borg extract
// and restic backup / restic restore run directly on the same tree with the
// same settings. Figures: wall time of each, the ratio reference /
// qvbackup (goal >= 0.95) and the daemon's resident memory (supervisor and
// worker) after the runs. Needs root (the daemon refuses anything else).
//
// Tar over FTPS: a backup of the same tree with a tar storage on a private
// vsftpd with TLS (loopback) against "curl -T" of the same tar file to the
// same server (goal >= 0.9). MySQL: a backup of a database of 500 MB with a
// "mysql" target (tar channel, compressed, local storage) on the suite's
// private MariaDB server against "mysqldump | gzip" run directly (goal
// >= 0.95).

#include "BenchSmoke.h"
#include "TestSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Fills the file with a xorshift sequence seeded from the size and the path, so a file gets the
// same bytes each time the same path is written, while files of different paths differ. Files that
// repeated each other would let the deduplicating tools store one copy and do far less work.
void writeFile(const std::string& path, size_t bytes, bool random)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'a');
    uint64_t x = 88172645463325252ull ^ bytes ^ std::hash<std::string>{}(path);
    // A whole 1 MiB block is generated per pass and the last write is cut to what remains: a 64
    // KiB file takes one pass and writes 65536 bytes of it, a 96 MiB file takes 96 passes.
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The mask keeps the low four bits of each byte, so a byte has 16 possible values
            // instead of 256 and the data can shrink to about half. Unmasked output barely
            // compresses.
            uint64_t v = random ? x : (x & 0x0f0f0f0f0f0f0f0full);
            std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

// 1 GiB: eight 96 MiB files (half random, half compressible) and 4096 files
// of 64 KiB in 64 directories (the smoke run: eight of 1 MiB and 64 small
// ones).
const std::string& tree()
{
    // Static, so the benchmarks that need the tree share one copy, which lasts until the process
    // exits.
    static testsupport::TempDir dir{"qvbbench"};
    static bool made = false;
    if (!made) {
        std::string root = dir.file("src/tree");
        std::filesystem::create_directories(root);
        // Even numbers are random, odd ones compressible. The full run gives 8 x 96 = 768 MiB here
        // and 64 x 64 x 64 KiB = 256 MiB below, together 1 GiB.
        for (int i = 0; i < 8; ++i)
            writeFile(root + "/large" + std::to_string(i), benchsmoke::size(96u << 20, 1u << 20), i % 2 == 0);
        for (int d = 0; d < benchsmoke::size(64, 1); ++d) {
            std::string sub = root + "/d" + std::to_string(d);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < 64; ++f)
                writeFile(sub + "/f" + std::to_string(f), 64u << 10, f % 2 == 0);
        }
        // Set only once all files are written: if one of them throws, the next call writes the
        // tree again.
        made = true;
    }
    // The parent of "tree", not the tree itself: callers change into it, or pass it as basepath,
    // and name "tree" relative to it, so both sides store the same relative paths.
    static std::string src = dir.file("src");
    return src;
}

// The daemon with its agent peer, talking line by line.
class Daemon {
public:
    // Starts the peer first, waits until it listens, then starts the daemon against its socket and
    // waits for the login. Once this returns, run() may be called.
    Daemon() : _dir("qvbbenchd")
    {
        int in[2], out[2];
        // Close-on-exec keeps the daemon, forked later, from inheriting these pipe ends. If it
        // held a copy of the write end, closing _to would not give the peer its end of input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        _peer = fork();
        if (_peer == 0) {
            // A benchmark that fails ends without its destructors: its children
            // go with it, and none keeps the harness waiting on its output.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
            // survive the exec while the originals are closed by it.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(QV_AGENT_PEER, QV_AGENT_PEER, _dir.file("agent.sock").c_str(), nullptr);
            // _exit skips the destructors and exit handlers the child inherited from the parent,
            // which could otherwise remove directories the parent still uses.
            _exit(127);
        }
        // The parent drops the child's ends. With out[1] still open here, a read from the peer
        // would not report end of file after the peer has gone.
        close(in[0]);
        close(out[1]);
        _to = in[1];
        _from = out[0];
        // The daemon is forked only after this event, so the socket is there when it connects.
        expect([](const json& e) { return e["event"] == "listening"; });
        _daemon = fork();
        if (_daemon == 0) {
            // A benchmark that fails ends without its destructors: its children
            // go with it, and none keeps the harness waiting on its output.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = open(_dir.file("console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            // The pid returned by fork is the one the destructor signals and waits for and
            // supervisor() reports, so the program has to go on running under it.
            execl(QV_BACKUP, QV_BACKUP, "-f", "-l", _dir.file("agent.sock").c_str(), "-p", _dir.file("pid").c_str(),
                  nullptr);
            _exit(127);
        }
        int status = 0;
        json auth;
        try {
            auth = expect([](const json& e) { return e["event"] == "auth"; });
        } catch (...) {
            // A daemon that has already ended explains the failure better than a timeout does, so
            // its status and console output replace the error. If it still runs, the first error
            // goes on to the caller.
            if (waitpid(_daemon, &status, WNOHANG) == _daemon)
                throw std::runtime_error("the daemon ended with " + std::to_string(WEXITSTATUS(status)) + ": " +
                                         testsupport::readFile(_dir.file("console")));
            throw;
        }
        // The pid comes from the login event, not from fork: the worker is a different process
        // from the supervisor, and its memory and CPU time are read separately.
        worker = auth["pid"].get<pid_t>();
        // A job on a loaded machine may take long.
        _waitMs = 1800 * 1000;
    }
    // The daemon is stopped and reaped while the peer is still there. Closing _to then ends the
    // peer's input, which is its signal to finish, and _from stays open until it has, so its last
    // output does not hit a closed pipe.
    ~Daemon()
    {
        kill(_daemon, SIGTERM);
        waitpid(_daemon, nullptr, 0);
        close(_to);
        waitpid(_peer, nullptr, 0);
        close(_from);
    }
    // Sends one command and blocks until its final status arrives, then returns the "data" part of
    // that packet. The first call with "backup.init" sends task 1 and waits for a
    // "backup.init.status" with id 1. A job that failed returns normally too, so the caller has to
    // check "success".
    json run(const std::string& cmd, const json& data)
    {
        unsigned id = ++_task;
        std::string line = json{{"cmd", cmd}, {"taskId", id}, {"data", data}}.dump() + "\n";
        // The peer reads whole lines, so a partly written request counts as a failure.
        if (write(_to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to peer");
        // The event is tested first because the other keys are looked up only in packets;
        // operator[] on a const json requires the key to exist. A status without "running" counts
        // as still running, so progress packets are passed over until one says false.
        return expect([&](const json& e) {
            return e["event"] == "packet" && e["taskId"] == id && e["cmd"] == cmd + ".status" &&
                   e["data"].value("running", true) == false;
        })["data"];
    }
    // Resident memory in kB, from the VmRSS line of /proc. Returns 0 if the process has gone or
    // has no such line.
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
    // User and system time of a process so far.
    double cpuSeconds(pid_t pid) const
    {
        std::string st = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself hold spaces or a ')', so counting
        // starts after the last one. Skipping ") " makes the next word field 3, the state, hence
        // the loop from 3 up to utime (14) and stime (15).
        std::istringstream in(st.substr(st.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        // Both times are in clock ticks: at 100 ticks a second, 200 user and 50 system ticks give
        // 2.5 s.
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    pid_t supervisor() const { return _daemon; }
    // What the daemon logged, for a failure's text.
    std::string console() const { return testsupport::readFile(_dir.file("console")); }
    // -1 until the login event has been read.
    pid_t worker = -1;

private:
    // Returns the first event that matches and drops those before it, so a later call cannot find
    // them again. Calls must therefore follow the order in which the events arrive. Bytes after
    // the match stay in _buf for the next call.
    template <typename F>
    json expect(F match)
    {
        for (;;) {
            size_t lf;
            // Lines already buffered are used up before polling. One read may bring several
            // events, and waiting for more input while the answer sits in the buffer could last
            // until the timeout.
            while ((lf = _buf.find('\n')) != std::string::npos) {
                json e = json::parse(_buf.substr(0, lf));
                _buf.erase(0, lf + 1);
                if (match(e))
                    return e;
            }
            pollfd p{_from, POLLIN, 0};
            // Zero is a timeout and a negative value an error; both end the wait. The limit starts
            // anew with each poll, so it bounds the silence between outputs, not the length of a
            // job.
            if (poll(&p, 1, _waitMs) <= 0)
                throw std::runtime_error("no answer from the daemon: " + testsupport::readFile(_dir.file("console")));
            char b[4096];
            ssize_t n = read(_from, b, sizeof b);
            // Zero means the peer closed its output, so no answer can come any more.
            if (n <= 0)
                throw std::runtime_error("agent peer ended");
            _buf.append(b, static_cast<size_t>(n));
        }
    }
    // Destroyed after the body of ~Daemon, so the socket, pid file and console stay in place until
    // both children have ended.
    testsupport::TempDir _dir;
    pid_t _peer = -1, _daemon = -1;
    int _to = -1, _from = -1;
    std::string _buf;
    unsigned _task = 0;
    // One minute for the start; the constructor raises it to 30 minutes after the login.
    int _waitMs = 60 * 1000;
};

// Runs a command through sh and returns its wall time in seconds. The disk is settled before the
// clock starts, so that is not counted. A non-zero status throws with the command and its output.
double shell(const std::string& command)
{
    benchsmoke::settleDisk();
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
        // A new directory per iteration, so both repositories start empty. A second backup into a
        // filled one would be mostly deduplicated and look much faster.
        testsupport::TempDir work{"qvbbenchw"};
        const char* password = "bench secret";
        // The direct tools read the password from the environment, the daemon gets the same one in
        // the storage settings. It must be set before the first shell() call.
        setenv("BORG_PASSPHRASE", password, 1);
        setenv("RESTIC_PASSWORD", password, 1);
        // The tools' own state goes into the work directory too, so caches from an earlier run
        // cannot speed up the direct side.
        setenv("BORG_BASE_DIR", work.file("borgbase").c_str(), 1);
        setenv("RESTIC_CACHE_DIR", work.file("resticcache").c_str(), 1);
        std::string directRepo = work.file("direct"), daemonRepo = work.file("daemon");
        std::filesystem::create_directories(work.file("out-direct"));
        std::filesystem::create_directories(work.file("out-daemon"));
        double directBackup, directRestore;
        // Whatever is not "borg" is run as restic.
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

        // Started only after the direct runs, which therefore had no daemon beside them.
        Daemon d;
        json storage = {{"type", tool}, {"protocol", "local"}, {"path", daemonRepo}, {"user", "root"},
                        {"password", password}};
        json base = {{"cacheBaseDir", work.file("cache")}, {"storage", storage}};
        if (d.run("backup.init", base)["success"] != true)
            throw std::runtime_error("init failed: " + d.console());
        // A json assignment copies, so the name and target added here do not reach base, from
        // which the restore request is built.
        json backup = base;
        backup["storage"]["name"] = "a";
        backup["target"] = {{"type", "files"}, {"basepath", src}, {"paths", {"tree"}}};
        benchsmoke::settleDisk();
        auto t = Clock::now();
        json b = d.run("backup.backup", backup);
        double daemonBackup = since(t);
        if (b["success"] != true)
            throw std::runtime_error("backup failed: " + b.dump() + "\n" + d.console());
        json restore = base;
        // Uses the archive name the daemon reported, not the "a" that was asked for.
        restore["storage"]["name"] = b["name"];
        restore["target"] = {{"type", "files"}, {"basepath", work.file("out-daemon")}, {"paths", {"tree"}}};
        benchsmoke::settleDisk();
        t = Clock::now();
        json r = d.run("backup.restore", restore);
        double daemonRestore = since(t);
        if (r["success"] != true)
            throw std::runtime_error("restore failed: " + r.dump() + "\n" + d.console());

        // Only the daemon's backup and restore make up the benchmark's own time; the direct runs
        // appear as counters. Ratios are direct / daemon, so 19 s against 20 s gives 0.95, and
        // above 1 the daemon is faster.
        state.SetIterationTime(daemonBackup + daemonRestore);
        state.counters["direct_backup_s"] = directBackup;
        state.counters["qvbackup_backup_s"] = daemonBackup;
        state.counters["backup_ratio"] = directBackup / daemonBackup;
        state.counters["direct_restore_s"] = directRestore;
        state.counters["qvbackup_restore_s"] = daemonRestore;
        state.counters["restore_ratio"] = directRestore / daemonRestore;
        // Read while the daemon is still up: it ends when d goes out of scope at the end of the
        // iteration.
        state.counters["worker_rss_kb"] = static_cast<double>(d.rssKb(d.worker));
        state.counters["supervisor_rss_kb"] = static_cast<double>(d.rssKb(d.supervisor()));
    }
}

// vsftpd on a free loopback port with TLS (a certificate of its own, so the
// clients skip the check) and anonymous uploads into "/up".
class FtpsServer {
public:
    // Prepares the directories, certificate and configuration, starts the server and returns once
    // it accepts a connection.
    FtpsServer() : _dir("qvbbenchftp")
    {
        std::string d = _dir.path();
        std::filesystem::create_directories(d + "/root/up");
        std::filesystem::create_directories(d + "/empty");
        // The ftp user has to pass through both directories to reach "up". Only "up" is given to
        // that user below, because vsftpd refuses an anonymous root its user can write to.
        if (chmod(d.c_str(), 0755) != 0 || chmod((d + "/root").c_str(), 0755) != 0)
            throw std::runtime_error("chmod");
        shell("chown ftp: '" + d + "/root/up' && cd '" + d +
              "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
              "-subj /CN=127.0.0.1 >/dev/null 2>&1");
        port = testsupport::freePort();
        std::ofstream conf(d + "/vsftpd.conf");
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
             << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\n"
                "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\nno_anon_password=YES\n"
                "anon_root=" << d << "/root\npasv_enable=YES\npasv_address=127.0.0.1\nsecure_chroot_dir=" << d
             << "/empty\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nssl_enable=YES\nallow_anon_ssl=YES\n"
                "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nssl_ciphers=HIGH\n"
                "rsa_cert_file=" << d << "/cert.pem\nrsa_private_key_file=" << d << "/key.pem\n";
        // Closed before the fork so that the whole configuration is on disk when vsftpd reads it.
        conf.close();
        _pid = fork();
        if (_pid == 0) {
            // A benchmark that fails ends without its destructors: its children
            // go with it, and none keeps the harness waiting on its output.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string program = testsupport::vsftpdProgram();
            execl(program.c_str(), "vsftpd", (d + "/vsftpd.conf").c_str(), nullptr);
            _exit(127);
        }
        // Tries to connect every 20 ms, at most 500 times, so about 10 s in all. The poll without
        // descriptors is just the pause.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (ok)
                return;
            // A server that has already ended will not start listening, so the wait stops early.
            if (waitpid(_pid, nullptr, WNOHANG) == _pid)
                break;
            poll(nullptr, 0, 20);
        }
        throw std::runtime_error("vsftpd did not start");
    }
    // Sessions are killed first, while the listener is still their parent: once it is gone, pkill
    // -P could not find them by its pid. pkill returns non-zero when it matches nothing, and
    // without "|| true" shell() would throw inside a destructor.
    ~FtpsServer()
    {
        // The listener and the sessions it forked.
        shell("pkill -KILL -P " + std::to_string(_pid) + " || true");
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
    // The local path of an upload, so archives can be removed and measured without going through
    // FTP.
    std::string file(const std::string& name) const { return _dir.file("root/up/" + name); }
    int port = 0;

private:
    testsupport::TempDir _dir;
    pid_t _pid = -1;
};

// Takes a copy, so the caller's order is kept. The list must not be empty. {12, 10, 11} sorts to
// 10, 11, 12 and gives 11; with an even count it is the upper of the middle two.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Three rounds, each of curl -T then qvbackup, and the median of each side: a
// machine shared with other work makes single runs wander.
void BM_TarOverFtps(benchmark::State& state)
{
    const std::string& src = tree();
    for (auto _ : state) {
        FtpsServer server;
        testsupport::TempDir work{"qvbbenchw"};
        // Built outside any timing: curl sends a finished file, while the daemon's time includes
        // making the archive.
        std::string tarFile = work.file("tree.tar");
        shell("cd " + src + " && tar -cf '" + tarFile + "' tree");
        Daemon d;
        // The name "daemon" is what ends up as daemon.tar on the server. Compression is off so
        // that the daemon too sends a plain tar, and "insecure" accepts the self-signed
        // certificate as curl's -k does.
        json storage = {{"type", "tar"},      {"protocol", "ftps"}, {"host", "127.0.0.1"}, {"port", server.port},
                        {"path", "/up"},      {"name", "daemon"},   {"compress", false},   {"user", "root"},
                        {"insecure", true},   {"auth", {{"user", "anonymous"}, {"password", ""}}}};
        json backup = {{"cacheBaseDir", work.file("cache")}, {"storage", storage},
                       {"target", {{"type", "files"}, {"basepath", src}, {"paths", {"tree"}}}}};
        std::vector<double> direct, daemon, cpu;
        for (int round = 0; round < 3; ++round) {
            // Both uploads start without an existing file. In the first round there is nothing to
            // remove, which is no error.
            std::filesystem::remove(server.file("direct.tar"));
            std::filesystem::remove(server.file("daemon.tar"));
            direct.push_back(shell("curl -sS --ssl-reqd -k -u anonymous: -T '" + tarFile + "' ftp://127.0.0.1:" +
                                   std::to_string(server.port) + "/up/direct.tar"));
            benchsmoke::settleDisk();
            // The worker lives through all rounds and its CPU time only grows, so each round is
            // the difference of two readings.
            double cpuBefore = d.cpuSeconds(d.worker);
            auto t = Clock::now();
            json b = d.run("backup.backup", backup);
            daemon.push_back(since(t));
            if (b["success"] != true)
                throw std::runtime_error("backup failed: " + b.dump() + "\n" + d.console());
            cpu.push_back(d.cpuSeconds(d.worker) - cpuBefore);
        }
        // What a backup costs whatever its size (two logins, tar's start,
        // the job's bookkeeping): one of a single small file.
        std::filesystem::create_directories(work.file("small/tree"));
        std::ofstream(work.file("small/tree/one")) << "one file\n";
        json small = backup;
        // A name of its own, so that daemon.tar from the last round is still there for the size
        // check below.
        small["storage"]["name"] = "small";
        small["target"]["basepath"] = work.file("small");
        auto t = Clock::now();
        if (json sb = d.run("backup.backup", small); sb["success"] != true)
            throw std::runtime_error("small backup failed: " + sb.dump() + "\n" + d.console());
        state.counters["qvbackup_small_s"] = since(t);
        // Equal sizes show that the daemon sent as much as the reference; a shorter archive would
        // make its time meaningless.
        auto size = std::filesystem::file_size(server.file("daemon.tar"));
        if (size != std::filesystem::file_size(server.file("direct.tar")))
            throw std::runtime_error("the two archives differ in size");

        state.SetIterationTime(median(daemon));
        state.counters["MB"] = static_cast<double>(size) / 1e6;
        state.counters["curl_T_s"] = median(direct);
        state.counters["qvbackup_s"] = median(daemon);
        state.counters["worker_cpu_s"] = median(cpu);
        // The ratio of the two medians, not the median of the ratios per round.
        state.counters["ratio"] = median(direct) / median(daemon);
    }
}

// The suite's private MariaDB server (the fixture script of the tests, or the
// one named by QV_BENCH_MARIADB_STATE) with a database of about 500 MB.
struct MariaDb {
    std::map<std::string, std::string> env;
    std::string script, stateFile, skip;
    // True only when this object started the server, so one given from outside is left running.
    bool own = false;
    testsupport::TempDir dir{"qvbbenchdb"};

    MariaDb()
    {
        if (const char* given = getenv("QV_BENCH_MARIADB_STATE")) {
            stateFile = given;
        } else {
            // Three levels up from the program: /r/build/bench/qvbackup_bench leads to /r. This
            // does not depend on the current directory, but it does on the depth of the build
            // directory.
            auto root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
            script = (root / "libtessel/tests/mariadb/mariadb_fixture.py").string();
            // The fixture keeps it in the run's state directory when one
            // is set.
            stateFile = testsupport::fixtureStateFile(dir.file("qvbackup_bench-mariadb.env"));
            if (std::system(("python3 '" + script + "' start '" + stateFile + "'").c_str()) != 0) {
                skip = "the private MariaDB server did not start";
                return;
            }
            own = true;
        }
        std::ifstream in(stateFile);
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=', so a value may contain more of them; lines without one are
            // ignored.
            auto eq = line.find('=');
            if (eq != std::string::npos)
                env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // operator[] adds an empty entry for a missing key, so an unreadable file, a missing key
        // and an empty value all lead to the skip.
        if (env["MARIADB_SOCKET"].empty())
            skip = "no MariaDB server in " + stateFile;
    }
    ~MariaDb()
    {
        if (own)
            (void)!std::system(("python3 '" + script + "' stop '" + stateFile + "'").c_str());
    }
    // Runs SQL through the client as the test user.
    void sql(const std::string& text) const
    {
        // The login goes through an option file, which keeps the password off the command line,
        // and the SQL through a file, so it needs no shell quoting. Both streams are temporaries,
        // closed and flushed before the client starts.
        std::string opts = dir.file("client.cnf");
        std::ofstream(opts) << "[client]\nuser=" << env.at("MARIADB_USER") << "\npassword=\""
                            << env.at("MARIADB_PASSWORD") << "\"\nsocket=" << env.at("MARIADB_SOCKET") << "\n";
        std::ofstream(dir.file("q.sql")) << text;
        shell("mysql --defaults-extra-file='" + opts + "' '" + env.at("MARIADB_DATABASE") + "' < '" +
              dir.file("q.sql") + "'");
    }
};

void BM_MysqlDump(benchmark::State& state)
{
    // Static: the server starts on the first call and is stopped when the process exits.
    static MariaDb db;
    if (!db.skip.empty()) {
        state.SkipWithError(db.skip.c_str());
        return;
    }
    static bool filled = false;
    if (!filled) {
        // 2^19 rows of about 1 KB (the smoke run: 2^10): text of mixed
        // compressibility.
        std::string fill = "DROP TABLE IF EXISTS big; CREATE TABLE big (id INT AUTO_INCREMENT PRIMARY KEY, "
                           "a VARCHAR(64), b TEXT, n DOUBLE) ENGINE=InnoDB;\n"
                           "INSERT INTO big (a, b, n) VALUES (SHA2(RAND(), 256), REPEAT(SHA2(RAND(), 512), 7), RAND());\n";
        // Each statement inserts as many rows as the table holds: 1, 2, 4 and so on, 524288 after
        // 19 rounds and 1024 after 10. In each such row, b has 256 characters of repeated "row "
        // and 384 random hex digits.
        for (int i = 0, doublings = benchsmoke::size(19, 10); i < doublings; ++i)
            fill += "INSERT INTO big (a, b, n) SELECT SHA2(RAND(), 256), CONCAT(REPEAT('row ', 64), "
                    "SHA2(RAND(), 512), SHA2(RAND(), 512), SHA2(RAND(), 512)), RAND() FROM big;\n";
        db.sql(fill);
        filled = true;
    }
    const auto& e = db.env;
    for (auto _ : state) {
        testsupport::TempDir work{"qvbbenchw"};
        // Host and port rather than the socket, as in the daemon's target below, so both sides
        // reach the server the same way.
        std::string opts = work.file("dump.cnf");
        std::ofstream(opts) << "[mysqldump]\nuser=" << e.at("MARIADB_USER") << "\npassword=\""
                            << e.at("MARIADB_PASSWORD") << "\"\nhost=" << e.at("MARIADB_HOST")
                            << "\nport=" << e.at("MARIADB_PORT") << "\n";
        double direct = shell("mysqldump --defaults-extra-file='" + opts + "' --no_create_db '" +
                              e.at("MARIADB_DATABASE") + "' | gzip > '" + work.file("direct.sql.gz") + "'");

        Daemon d;
        // The daemon works in a local storage as the system user.
        std::string store = work.file("store");
        // Lets the system user pass through the work directory to the store, which is handed over
        // to it before the init.
        chmod(work.path().c_str(), 0755);
        std::filesystem::create_directories(store);
        shell("chown quintovale: '" + store + "'");
        json storage = {{"type", "tar"}, {"protocol", "local"}, {"path", store}, {"user", "root"}};
        json base = {{"cacheBaseDir", work.file("cache")}, {"storage", storage}};
        json init = d.run("backup.init", base);
        if (init["success"] != true)
            throw std::runtime_error("init failed: " + init.dump() + "\n" + d.console());
        json backup = base;
        backup["storage"]["name"] = "db";
        // The counterpart of the gzip in the direct run.
        backup["storage"]["compress"] = true;
        // The nested braces make "databases" an array with one object. The port is text in the
        // state file and is sent as a number.
        backup["target"] = {{"type", "mysql"},
                            {"databases",
                             {{{"database", e.at("MARIADB_DATABASE")},
                               {"user", e.at("MARIADB_USER")},
                               {"password", e.at("MARIADB_PASSWORD")},
                               {"host", e.at("MARIADB_HOST")},
                               {"port", std::stoul(e.at("MARIADB_PORT"))}}}}};
        benchsmoke::settleDisk();
        auto t = Clock::now();
        json b = d.run("backup.backup", backup);
        double daemon = since(t);
        if (b["success"] != true)
            throw std::runtime_error("backup failed: " + b.dump() + "\n" + d.console());

        state.SetIterationTime(daemon);
        // Counts as 0 if the status has no "dataSize".
        state.counters["dump_MB"] =
            static_cast<double>(b.value("dataSize", 0.0)) / 1e6;
        state.counters["gz_MB"] = static_cast<double>(std::filesystem::file_size(work.file("direct.sql.gz"))) / 1e6;
        state.counters["direct_s"] = direct;
        state.counters["qvbackup_s"] = daemon;
        state.counters["ratio"] = direct / daemon;
    }
}

// One iteration each, as a run is long and prepares its own directories and daemon. Manual time
// makes the reported figure the one passed to SetIterationTime, leaving out the setup and the
// direct runs.
BENCHMARK_CAPTURE(BM_BackupAndRestore, borg, std::string("borg"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_BackupAndRestore, restic, std::string("restic"))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TarOverFtps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MysqlDump)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
