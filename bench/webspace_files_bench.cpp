// The web-space file manager through the real panel and the panel host's
// own agent, against what the web space's user does without it:
//  - listing a directory of 10,000 files (GET .../files?path=, answered by
//    the agent's QV.files.get as the web space's user) against
//    `runuser -u <user> -- ls -l` of the same directory: wall time per
//    listing, whole client process included on both sides (median and best
//    of the runs), and the processor time of panel and agent per listing
//    against that of runuser and ls;
//  - uploading 100 MB of random bytes (POST .../files/upload with curl)
//    against scp of the same file to Debian's sshd on loopback as that
//    user: MB/s over the whole client process on both sides, and the
//    processor time of panel and agent per upload. Goal: ratio >= 0.5.
// Runs alternate between the two roads, each going first every other run,
// so that a change of the machine's load falls on both; the disk is synced
// before each upload. Run as root (web spaces are Linux users); the load
// average is printed beside. QV_BENCH_RUNS sets the number of runs.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "WebRoadFixture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using benchfigures::percentile;

const int kFiles = benchsmoke::size(10000, 100);
const long kBytes = benchsmoke::size(100L * 1000 * 1000, 1000L * 1000);

int runCount(int fallback)
{
    const char* n = std::getenv("QV_BENCH_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Processor seconds of the waited-for children of this process so far.
double childCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The road's fixture, driven outside a test run.
class Road : public servicetest::WebRoad {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // The web space with a shell (for scp) and the files right (its FTP
    // accounts give it to the administrator); false when it was not made.
    bool webSpace(benchmark::State& state)
    {
        up();
        startPanel();
        name = uniqueName("bw");
        json made = makeOwnWebContract(name, {{"ftpAccounts", 5}, {"shell", "shell"}});
        if (made["status"] != 201 || !systemAccountMade(name)) {
            state.SkipWithError(("the web space was not made: " + made.dump()).c_str());
            std::cerr << log();
            down();
            return false;
        }
        home = webPath(name);
        passwd* pw = ::getpwnam(name.c_str());
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        userHome = pw->pw_dir;
        return true;
    }

    // Panel and agent: the service's process and all below it.
    double serviceCpuSeconds()
    {
        double total = 0;
        for (int pid : benchfigures::processTree(pidFromFile()))
            total += benchfigures::processCpuSeconds(pid);
        return total;
    }

    // Each process of panel and agent with its processor seconds so far.
    std::map<int, double> serviceCpuByProcess()
    {
        std::map<int, double> each;
        for (int pid : benchfigures::processTree(pidFromFile()))
            each[pid] = benchfigures::processCpuSeconds(pid);
        return each;
    }

    // Where the processor time of `runs` went since `before`: milliseconds
    // per run of each process, by its command line, to standard error.
    static void printShares(const std::string& what, const std::map<int, double>& before,
                            const std::map<int, double>& after, double runs)
    {
        std::cerr << what << " processor ms per run:";
        for (const auto& [pid, cpu] : after) {
            const auto was = before.find(pid);
            std::string cmd = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            std::cerr << "\n  " << pid << " " << cmd.substr(0, 60) << ": "
                      << 1000 * (cpu - (was == before.end() ? 0 : was->second)) / runs;
        }
        std::cerr << "\n";
    }

    // curl against the panel's REST API as the administrator's key; the
    // status code, the body to `out`.
    testsupport::RunResult curl(const std::vector<std::string>& extra, const std::string& path, const std::string& out)
    {
        std::vector<std::string> args{"/usr/bin/curl", "-sk", "-m", "300", "-o", out, "-w", "%{http_code}", "-H",
                                      "Authorization: Bearer " + kKey};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1/webspace/" + name +
                       "/files" + path);
        return testsupport::run(args);
    }

    void listing(benchmark::State& state)
    {
        if (!webSpace(state))
            return;
        const std::string dir = home + "/many";
        std::filesystem::create_directory(dir);
        ::chown(dir.c_str(), uid, gid);
        // Files of sizes up to 199 bytes, as a web space's small pages.
        const std::string content(200, 'x');
        for (int i = 0; i < kFiles; ++i) {
            const std::string file = dir + "/file-" + std::to_string(i) + ".html";
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, content.data(), static_cast<size_t>(i % 200)) < 0 || ::fchown(fd, uid, gid) != 0) {
                state.SkipWithError("could not make the files");
                down();
                return;
            }
            ::close(fd);
        }

        // Once, to see the whole directory comes back. The files alone, as
        // ls shows them: the agent cuts a listing at 10,000 entries, and
        // "." and ".." would count among them.
        const std::string body = tmp.file("listing.json");
        auto first = curl({}, "?path=/many&show=files", body);
        const std::string text = testsupport::readFile(body);
        size_t entries = 0;
        for (size_t at = text.find("file-"); at != std::string::npos; at = text.find("file-", at + 1))
            ++entries;
        if (first.out != "200" || entries != static_cast<size_t>(kFiles) || text.find("\"truncated\"") != std::string::npos) {
            state.SkipWithError(("the listing is not whole: " + first.out + " " + text.substr(0, 300)).c_str());
            down();
            return;
        }
        auto ls = testsupport::run({"/usr/sbin/runuser", "-u", name, "--", "/bin/ls", "-l", dir});
        if (ls.status != 0 || std::count(ls.out.begin(), ls.out.end(), '\n') < kFiles) {
            state.SkipWithError(("ls failed: " + ls.out.substr(0, 300)).c_str());
            down();
            return;
        }

        std::vector<double> mine, theirs;
        double myCpu = 0, theirCpu = 0;
        const auto shareBefore = serviceCpuByProcess();
        auto viaPanel = [&] {
            const double cpu = serviceCpuSeconds();
            const auto t0 = Clock::now();
            auto r = curl({}, "?path=/many&show=files", "/dev/null");
            mine.push_back(seconds(t0));
            myCpu += serviceCpuSeconds() - cpu;
            if (r.out != "200")
                throw std::runtime_error("listing answered " + r.out);
        };
        auto viaLs = [&] {
            const double cpu = childCpuSeconds();
            const auto t0 = Clock::now();
            auto r = testsupport::run({"/usr/sbin/runuser", "-u", name, "--", "/bin/sh", "-c",
                                       "exec /bin/ls -l \"$0\" >/dev/null", dir});
            theirs.push_back(seconds(t0));
            theirCpu += childCpuSeconds() - cpu;
            if (r.status != 0)
                throw std::runtime_error("ls failed: " + r.out);
        };
        for (auto _ : state) {
            for (int i = 0; i < runCount(benchsmoke::size(21, 2)); ++i) {
                if (i % 2 == 0)
                    viaPanel();
                viaLs();
                if (i % 2 == 1)
                    viaPanel();
            }
        }
        const double n = static_cast<double>(mine.size());
        printShares("listing", shareBefore, serviceCpuByProcess(), n);
        const double m = percentile(mine, 0.5), t = percentile(theirs, 0.5);
        state.counters["panel_ms_p50"] = 1000 * m;
        state.counters["ls_ms_p50"] = 1000 * t;
        state.counters["ratio_p50"] = t > 0 ? m / t : 0;
        state.counters["panel_ms_best"] = 1000 * percentile(mine, 0);
        state.counters["ls_ms_best"] = 1000 * percentile(theirs, 0);
        state.counters["panel_agent_cpu_ms"] = 1000 * myCpu / n;
        state.counters["ls_cpu_ms"] = 1000 * theirCpu / n;
        state.counters["cpu_ratio"] = theirCpu > 0 ? myCpu / theirCpu : 0;
        state.counters["listing_bytes"] = static_cast<double>(text.size());
        benchfigures::labelWithLoad(state);
        down();
    }

    void upload(benchmark::State& state)
    {
        if (!webSpace(state))
            return;
        const int sshd = svc.startSshd(name);
        // The user's key, as the user would have placed it.
        const std::string key = tmp.file("id");
        testsupport::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
        const std::string sshDir = userHome + "/.ssh";
        std::filesystem::create_directories(sshDir);
        std::filesystem::copy_file(key + ".pub", sshDir + "/authorized_keys",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(sshDir.c_str(), 0700);
        ::chmod((sshDir + "/authorized_keys").c_str(), 0600);
        ::chown(sshDir.c_str(), uid, gid);
        ::chown((sshDir + "/authorized_keys").c_str(), uid, gid);

        const std::string source = tmp.file("upload.bin");
        testsupport::run({"/bin/sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/urandom > " + source});
        const std::string content = testsupport::readFile(source);
        const std::string viaPanelFile = home + "/panel.bin", viaScpFile = home + "/scp.bin";

        std::vector<double> mine, theirs;
        double myCpu = 0;
        const auto shareBefore = serviceCpuByProcess();
        auto arrived = [&](const std::string& file) {
            std::error_code ec;
            return static_cast<long>(std::filesystem::file_size(file, ec)) == kBytes && !ec;
        };
        auto viaPanel = [&](bool check) {
            std::filesystem::remove(viaPanelFile);
            testsupport::run({"/bin/sync"});
            const double cpu = serviceCpuSeconds();
            const auto t0 = Clock::now();
            // Streamed from the file (-T), not read into memory first;
            // without waiting for a 100 Continue.
            auto r = curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "-T", source},
                          "/upload?path=panel.bin", "/dev/null");
            const double s = seconds(t0);
            myCpu += serviceCpuSeconds() - cpu;
            if (r.out != "204" || !arrived(viaPanelFile))
                throw std::runtime_error("upload through the panel answered " + r.out + "\n" + log());
            if (check && testsupport::readFile(viaPanelFile) != content)
                throw std::runtime_error("the upload through the panel differs");
            mine.push_back(kBytes / 1e6 / s);
        };
        auto viaScp = [&](bool check) {
            std::filesystem::remove(viaScpFile);
            testsupport::run({"/bin/sync"});
            const auto t0 = Clock::now();
            // -O: the sshd of the test serves no SFTP subsystem.
            auto r = testsupport::run({"/usr/bin/scp", "-O", "-q", "-F", "/dev/null", "-i", key, "-P",
                                       std::to_string(sshd), "-o", "StrictHostKeyChecking=no", "-o",
                                       "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                       "IdentitiesOnly=yes", source, name + "@127.0.0.1:" + viaScpFile});
            const double s = seconds(t0);
            if (r.status != 0 || !arrived(viaScpFile))
                throw std::runtime_error("scp failed: " + r.out + "\n" + svc.sshdLog());
            if (check && testsupport::readFile(viaScpFile) != content)
                throw std::runtime_error("the upload through scp differs");
            theirs.push_back(kBytes / 1e6 / s);
        };
        for (auto _ : state) {
            for (int i = 0; i < runCount(benchsmoke::size(5, 2)); ++i) {
                if (i % 2 == 0)
                    viaPanel(i == 0);
                viaScp(i == 0);
                if (i % 2 == 1)
                    viaPanel(false);
            }
        }
        printShares("upload", shareBefore, serviceCpuByProcess(), static_cast<double>(mine.size()));
        std::filesystem::remove(viaPanelFile);
        std::filesystem::remove(viaScpFile);
        const double m = percentile(mine, 0.5), t = percentile(theirs, 0.5);
        state.counters["panel_MBps_p50"] = m;
        state.counters["scp_MBps_p50"] = t;
        state.counters["ratio_p50"] = t > 0 ? m / t : 0;
        state.counters["panel_MBps_best"] = percentile(mine, 1.0);
        state.counters["scp_MBps_best"] = percentile(theirs, 1.0);
        state.counters["panel_agent_cpu_s"] = myCpu / static_cast<double>(mine.size());
        std::cerr << "MB/s panel:";
        for (double v : mine)
            std::cerr << " " << v;
        std::cerr << " | scp:";
        for (double v : theirs)
            std::cerr << " " << v;
        std::cerr << "\n";
        benchfigures::labelWithLoad(state);
        down();
    }

    std::string name, home, userHome;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A failure thrown mid-run is reported as the benchmark's error, and the
// road is taken down: left to terminate(), it would leave its web space's
// system user on the host.
void runRoad(benchmark::State& state, void (Road::*run)(benchmark::State&))
{
    Road road;
    try {
        (road.*run)(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        road.down();
    }
}

void BM_WebspaceListing(benchmark::State& state)
{
    runRoad(state, &Road::listing);
}
BENCHMARK(BM_WebspaceListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebspaceUpload(benchmark::State& state)
{
    runRoad(state, &Road::upload);
}
BENCHMARK(BM_WebspaceUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
