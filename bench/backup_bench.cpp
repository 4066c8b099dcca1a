// A web space's backup through the panel against the same backup by hand,
// for borg and for restic. The web space holds 1 GB as a site has it: 24,000
// small text files (markup and code, compressible), 2,000 media files of
// random bytes and six archives of 100 MiB (incompressible), made once under
// a temporary directory and copied into the web space of the real panel.
// The panel's road: the real service as root with its own agent, the backup
// daemon of this tree logged in to that agent, Debian's sshd on loopback as
// the storage host; a POST /backup/web/<name> with the administrator's API
// key (curl), timed until the job's row is done. The hand road: the very
// command line the daemon ran (read from /proc while it ran: arguments,
// environment, user, groups, working directory, nice and I/O priority, the
// ssh key and known hosts it handed to ssh), run directly against a second
// repository of the same storage host. Every run gets a fresh repository,
// made by the daemon as for any storage (untimed), so that no run dedups
// against another; the roads alternate, each going first every other run,
// and the disk is synced before each.
//
// Figures: wall time of each road (median and best), the ratio hand /
// panel (goal >= 0.95), and where the panel's extra time goes: from the
// REST call until the tool runs, the tool's own run, from its end until the
// job's row is done, and the processor time of panel and agent and of the
// backup daemon (its tools not counted) per run. Run as root (web spaces
// are Linux users); QV_BENCH_RUNS sets the runs per road (default 3).
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "BackupRoadFixture.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using benchfigures::percentile;

int runCount()
{
    const char* n = std::getenv("QV_BENCH_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : benchsmoke::size(3, 1);
}

double seconds(Clock::time_point from, Clock::time_point to = Clock::now())
{
    return std::chrono::duration<double>(to - from).count();
}

uint64_t next(uint64_t& x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

enum class Content { Text, Random };

// A file of `bytes`: random bytes, or words of markup and code as a site's
// text files have them (compressible, but not one repeated block that a
// chunker would dedup away).
void writeFile(const std::string& path, size_t bytes, Content kind, uint64_t& seed)
{
    static const char* const words[] = {
        "<div class=\"", "row", "col-md-6", "\">", "</div>\n", "<?php ", "echo ", "$this->", "render(", "'", ");\n",
        "function ", "return ", "if (", ") {\n", "}\n", "    ", "const ", "let ", "var ", "=> ", "null", "true",
        "false", "<a href=\"/", "page", "\">", "</a>", "<p>", "</p>\n", "Lorem ", "ipsum ", "dolor ", "sit ", "amet ",
        "consectetur ", "adipiscing ", "elit ", "sed ", "do ", "eiusmod ", "tempor ", "#", "{ ", "margin: ", "0 ",
        "auto", "; ", "color: ", "#333", "}\n", "<img src=\"/media/", ".jpg\" alt=\"", "\" />\n", "SELECT ", "FROM ",
        "WHERE ", "id", " = ", "?", ";\n", "// ", "TODO ", "\n"};
    constexpr size_t kWords = sizeof words / sizeof *words;
    std::string data;
    data.reserve(bytes + 64);
    if (kind == Content::Random) {
        data.resize((bytes + 7) / 8 * 8);
        for (size_t i = 0; i < data.size(); i += 8) {
            const uint64_t v = next(seed);
            std::memcpy(&data[i], &v, 8);
        }
    } else {
        while (data.size() < bytes) {
            const uint64_t v = next(seed);
            data += words[v % kWords];
            // Now and then a number, as ids and sizes in a page are.
            if ((v >> 20) % 7 == 0)
                data += std::to_string((v >> 32) % 100000);
        }
    }
    data.resize(bytes);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

// The site, made once for both tools; its size in bytes beside it. The
// smoke run makes a few files of each kind.
const std::pair<std::string, uint64_t>& site()
{
    static testsupport::TempDir dir{"qvbkbench"};
    static std::pair<std::string, uint64_t> made;
    if (!made.first.empty())
        return made;
    const std::string root = dir.file("site");
    uint64_t seed = 0x9e3779b97f4a7c15ull, total = 0;
    for (int d = 0, dirs = benchsmoke::size(40, 2); d < dirs; ++d) {
        const std::string sub = root + "/app/m" + std::to_string(d);
        std::filesystem::create_directories(sub);
        for (int f = 0, files = benchsmoke::size(600, 10); f < files; ++f) {
            const size_t bytes = 512 + next(seed) % 19500;
            writeFile(sub + "/part" + std::to_string(f) + (f % 3 == 0 ? ".php" : f % 3 == 1 ? ".html" : ".css"), bytes,
                      Content::Text, seed);
            total += bytes;
        }
    }
    for (int d = 0, dirs = benchsmoke::size(20, 1); d < dirs; ++d) {
        const std::string sub = root + "/media/" + std::to_string(d);
        std::filesystem::create_directories(sub);
        for (int f = 0, files = benchsmoke::size(100, 5); f < files; ++f) {
            const size_t bytes = 20000 + next(seed) % 160000;
            writeFile(sub + "/img" + std::to_string(f) + ".jpg", bytes, Content::Random, seed);
            total += bytes;
        }
    }
    std::filesystem::create_directories(root + "/downloads");
    const size_t archive = benchsmoke::size(100u << 20, 1u << 20);
    for (int f = 0, files = benchsmoke::size(6, 1); f < files; ++f) {
        writeFile(root + "/downloads/archive" + std::to_string(f) + ".zip", archive, Content::Random, seed);
        total += archive;
    }
    made = {root, total};
    return made;
}

// The end of a long log, where a failure's reason is.
std::string tailOf(const std::string& text, size_t bytes = 4000)
{
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::vector<std::string> splitNul(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// A tool's run as the daemon started it, read from /proc while it ran.
struct ToolRun {
    pid_t pid = 0;
    std::string exe, cwd;
    std::vector<std::string> argv, env;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int nice = 0;
    long ioprio = 0;
    // The files named in its ssh command (key, known hosts, log) with what
    // they held: the daemon removes them when the tool ends.
    std::map<std::string, std::string> files;
};

// The file arguments of an ssh command line ("-i key", "-E log",
// "-o UserKnownHostsFile=hosts"), wherever it sits in one of the strings.
std::vector<std::string> sshFiles(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream words(text);
    std::string prev;
    for (std::string w; words >> w; prev = w) {
        if (prev == "-i" || prev == "-E")
            out.push_back(w);
        else if (w.rfind("UserKnownHostsFile=", 0) == 0)
            out.push_back(w.substr(w.find('=') + 1));
    }
    return out;
}

// The tool's process of the backup below the daemon, if it runs now.
std::optional<ToolRun> toolOf(pid_t daemon, const std::string& tool)
{
    for (int pid : benchfigures::processTree(daemon)) {
        const std::string proc = "/proc/" + std::to_string(pid);
        const auto argv = splitNul(testsupport::readFile(proc + "/cmdline"));
        std::error_code ec;
        const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
        auto named = [&](const std::string& a) {
            return a == tool || (a.size() > tool.size() && a.compare(a.size() - tool.size() - 1, std::string::npos,
                                                                    "/" + tool) == 0);
        };
        // The daemon names its child's first argument for the job ("restic
        // backup 7"); borg's interpreter names its script second.
        const bool isTool = named(exe) || (argv.size() > 1 && named(argv[1]));
        const char* command = tool == "borg" ? "create" : "backup";
        if (argv.size() < 2 || !isTool || std::find(argv.begin() + 1, argv.end(), command) == argv.end())
            continue;
        ToolRun run;
        run.pid = pid;
        run.argv = argv;
        run.env = splitNul(testsupport::readFile(proc + "/environ"));
        run.exe = exe;
        run.cwd = std::filesystem::read_symlink(proc + "/cwd", ec).string();
        std::istringstream status(testsupport::readFile(proc + "/status"));
        for (std::string line; std::getline(status, line);) {
            std::istringstream in(line.substr(line.find(':') + 1));
            if (line.rfind("Uid:", 0) == 0)
                in >> run.uid;
            else if (line.rfind("Gid:", 0) == 0)
                in >> run.gid;
            else if (line.rfind("Groups:", 0) == 0)
                for (gid_t g; in >> g;)
                    run.groups.push_back(g);
        }
        errno = 0;
        run.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        run.ioprio = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid);
        for (const auto& text : run.argv)
            for (const auto& f : sshFiles(text))
                run.files[f] = testsupport::readFile(f);
        for (const auto& text : run.env)
            for (const auto& f : sshFiles(text))
                run.files[f] = testsupport::readFile(f);
        if (run.exe.empty() || run.env.empty())
            continue;
        return run;
    }
    return std::nullopt;
}

bool running(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The panel's database, read as a client of the file would: one read per
// poll, no transaction held between them.
class JobRows {
public:
    explicit JobRows(const std::string& file)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + file);
        }
        _db.reset(db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_ID=?1", -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        _status.reset(st);
        if (sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(BJ_ID), 0) FROM BACKUPJOBS WHERE BJ_OBJECTNAME=?1", -1, &st,
                               nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        _latest.reset(st);
    }
    // The newest job of the web space; 0 without one. (The REST answer
    // names a job by a session's encrypted id only.)
    int64_t latest(const std::string& name)
    {
        sqlite3_reset(_latest.get());
        sqlite3_bind_text(_latest.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        int64_t out = 0;
        if (sqlite3_step(_latest.get()) == SQLITE_ROW)
            out = sqlite3_column_int64(_latest.get(), 0);
        sqlite3_reset(_latest.get());
        return out;
    }
    // The job's status; -1 while it has no row (or the file is busy).
    int status(int64_t id)
    {
        sqlite3_reset(_status.get());
        sqlite3_bind_int64(_status.get(), 1, id);
        int out = -1;
        if (sqlite3_step(_status.get()) == SQLITE_ROW)
            out = sqlite3_column_int(_status.get(), 0);
        sqlite3_reset(_status.get());
        return out;
    }

private:
    struct CloseDb {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
    };
    std::unique_ptr<sqlite3, CloseDb> _db;
    std::unique_ptr<sqlite3_stmt, Finalize> _status, _latest;
};

// A run's repository goes when the run ends, whatever its end: a few GB
// each.
struct RemovedAfter {
    explicit RemovedAfter(std::string path) : path(std::move(path)) {}
    ~RemovedAfter()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// On a machine that other work shares, a run may fail for a reason of its
// own (the storage host's login, a tool's start): such a run is said and
// tried once more, with a new repository; a second failure ends the
// benchmark.
template <typename F> auto twice(const char* what, F f)
{
    try {
        return f();
    } catch (const std::exception& e) {
        std::cerr << what << " failed, tried again: " << e.what() << "\n";
    }
    return f();
}

// What one run through the panel took.
struct PanelRun {
    double total = 0, untilTool = 0, tool = 0, afterTool = 0, serviceCpu = 0, daemonCpu = 0;
};

// The road's fixture, driven outside a test run.
class Road : public servicetest::BackupRoadFixture {
public:
    void TestBody() override {}

    // The daemon as a provider runs it (no debug output).
    explicit Road(std::string tool) : BackupRoadFixture({.debug = false, .ownRunDirectory = false, .binds = {}}), _tool(std::move(tool)) {}

    // Panel, daemon, storage host and the web space with the site;
    // false (the benchmark skipped) when one of them is not there.
    bool up(benchmark::State& state)
    {
        SetUp();
        _upped = true;
        try {
            startPanel();
            storageHost();
            startDaemon();
            webSpace();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            std::cerr << tailOf(log()) << tailOf(daemonLog());
            return false;
        }
        return true;
    }

    ~Road() override
    {
        if (_upped)
            TearDown();
    }

    PanelRun viaPanel(int run)
    {
        const std::string repo = _remoteHome + "/" + _tool + "-panel-" + std::to_string(run) + "-" +
                                 std::to_string(++_panelRepos);
        const RemovedAfter removed(repo);
        const std::string storage = makeStorage(repo);
        json service = api("PATCH", "/servers/localhost/backup", {{"managed", true}, {"defaultStorage", storage}});
        if (service["status"] != 204)
            throw std::runtime_error("the default storage was not set: " + service.dump());
        benchsmoke::settleDisk();

        PanelRun out;
        JobRows rows(tmp / "db/panel.db");
        const int64_t before = rows.latest(_name);
        const auto serviceBefore = ownCpu(benchfigures::processTree(pidFromFile()));
        const auto daemonBefore = daemonCpu();
        const auto t0 = Clock::now();
        auto r = testsupport::run({"/usr/bin/curl", "-sk", "-m", "60", "-o", "/dev/null", "-w",
                                   "%{http_code} %header{location}", "-H", "Authorization: Bearer " + kKey, "-H",
                                   "Content-Type: application/json", "-d", "{}",
                                   "https://127.0.0.1:" + std::to_string(httpsPort) +
                                       "/quintovale/api/v1/backup/web/" + _name});
        if (r.out.rfind("201 ", 0) != 0 || r.out.find("/backup/jobs/") == std::string::npos)
            throw std::runtime_error("the backup was not taken: " + r.out + "\n" + tailOf(log()));
        const int64_t job = rows.latest(_name);
        if (job <= before)
            throw std::runtime_error("the backup's job has no row");
        std::optional<ToolRun> seen;
        Clock::time_point toolSeen{}, toolGone{};
        int status = -1;
        while (true) {
            if (!seen) {
                seen = toolOf(_daemon, _tool);
                if (seen)
                    toolSeen = Clock::now();
            } else if (toolGone == Clock::time_point{} && !running(seen->pid)) {
                toolGone = Clock::now();
            }
            status = rows.status(job);
            // 6: finished; 8: failed; 10: cancelled.
            if (status == 6 || status == 8 || status == 10)
                break;
            if (seconds(t0) > 3600)
                throw std::runtime_error("the backup did not end within an hour");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto done = Clock::now();
        if (status != 6)
            throw std::runtime_error("the backup failed: " +
                                     query("SELECT COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_ID=" +
                                           std::to_string(job)) +
                                     tailOf(daemonLog()));
        if (!seen)
            throw std::runtime_error("the " + _tool + " process of the backup was not seen");
        if (toolGone == Clock::time_point{})
            toolGone = done;
        out.total = seconds(t0, done);
        out.untilTool = seconds(t0, toolSeen);
        out.tool = seconds(toolSeen, toolGone);
        out.afterTool = seconds(toolGone, done);
        out.serviceCpu = cpuSince(serviceBefore, ownCpu(benchfigures::processTree(pidFromFile())));
        out.daemonCpu = cpuSince(daemonBefore, daemonCpu());
        _command = std::move(*seen);
        _commandRepo = repo;
        return out;
    }

    // The command line of the last panel run against a repository of its
    // own: wall time of the tool.
    double byHand(int run)
    {
        if (_command.argv.empty())
            throw std::runtime_error("no command line of the daemon's to run");
        const std::string repo = _remoteHome + "/" + _tool + "-hand-" + std::to_string(run) + "-" +
                                 std::to_string(++_handRepos);
        const RemovedAfter removed(repo);
        makeStorage(repo);
        // The ssh files as the daemon had them, under names of this run.
        std::map<std::string, std::string> renamed;
        int n = 0;
        for (const auto& [file, content] : _command.files) {
            const std::string mine = _handDir + "/ssh" + std::to_string(++n);
            std::ofstream(mine, std::ios::trunc) << content;
            ::chmod(mine.c_str(), 0600);
            if (::chown(mine.c_str(), _command.uid, _command.gid) != 0)
                throw std::runtime_error("cannot give " + mine + " to the tool's user");
            renamed[file] = mine;
        }
        auto rewrite = [&](std::string text) {
            text = replaceAll(std::move(text), _commandRepo, repo);
            for (const auto& [from, to] : renamed)
                text = replaceAll(std::move(text), from, to);
            return text;
        };
        std::vector<std::string> argv, env;
        for (const auto& a : _command.argv)
            argv.push_back(rewrite(a));
        for (const auto& e : _command.env)
            env.push_back(rewrite(e));
        std::vector<char*> cargv, cenv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string out = _handDir + "/out", err = _handDir + "/err";
        benchsmoke::settleDisk();

        const auto t0 = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int in = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0)
                _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            // Priorities first: a negative nice needs root.
            ::setpriority(PRIO_PROCESS, 0, _command.nice);
            ::syscall(SYS_ioprio_set, 1, 0, _command.ioprio);
            if (::setgroups(_command.groups.size(), _command.groups.data()) != 0 || ::setgid(_command.gid) != 0 ||
                ::setuid(_command.uid) != 0 || ::chdir(_command.cwd.c_str()) != 0)
                _exit(125);
            ::execve(_command.exe.c_str(), cargv.data(), cenv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const double took = seconds(t0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // As the daemon takes them: borg's 1 and restic's 3 are warnings.
        if (code != 0 && !(_tool == "borg" && code == 1) && !(_tool == "restic" && code == 3))
            throw std::runtime_error("the hand run of " + _tool + " ended with " + std::to_string(code) + ": " +
                                     testsupport::readFile(err).substr(0, 2000));
        return took;
    }

    const ToolRun& command() const { return _command; }
    uint64_t siteBytes = 0;

private:
    void storageHost()
    {
        _host = startStorageHost("bkb");
        _remoteHome = _host.home;
        // The hand runs' ssh files, which the tool's user must reach.
        _handDir = tmp / "hand";
        std::filesystem::create_directories(_handDir);
        ::chmod(tmp.path().c_str(), 0755);
        ::chmod(_handDir.c_str(), 0711);
    }

    void webSpace()
    {
        _name = uniqueName("bkb");
        json w = makeOwnWebContract(_name, {{"backup", {{"count", 20}, {"wait", 0}}}});
        if (w["status"] != 201 || !systemAccountMade(_name))
            throw std::runtime_error("the web space was not made: " + w.dump());
        const auto& [source, bytes] = site();
        siteBytes = bytes;
        const std::string htdocs = webPath(_name) + "/htdocs";
        std::filesystem::create_directories(htdocs);
        auto copied = testsupport::run({"/bin/cp", "-a", source + "/.", htdocs});
        auto owned = testsupport::run({"/bin/chown", "-R", _name + ":" + _name, htdocs});
        if (copied.status != 0 || owned.status != 0)
            throw std::runtime_error("the site was not copied: " + copied.out + owned.out);
    }

    // A storage in a new repository on the storage host, its host key
    // confirmed and initialised by the daemon; its id.
    std::string makeStorage(const std::string& repo)
    {
        json made = api("POST", "/servers/localhost/backup/storage",
                        sshStorage(_tool, "bench", _host, repo, "bench's repository pass"));
        if (made["status"] != 201)
            throw std::runtime_error("the storage was not made: " + made.dump());
        const std::string location = made["location"];
        const std::string path = location.substr(location.find("/servers/"));
        json seen;
        if (!servicetest::waitFor([&] {
                seen = api("GET", path)["body"]["data"];
                return seen.contains("hostKey") || seen.value("status", "") == "ok";
            }, 60))
            throw std::runtime_error("the storage's host key was not reported: " + seen.dump());
        if (seen.value("status", "") != "ok" && !seen.value("hostKeyConfirmed", false) &&
            api("PATCH", path, {{"hostKey", seen["hostKey"]}})["status"] != 204)
            throw std::runtime_error("the host key was not confirmed");
        if (!servicetest::waitFor([&] {
                seen = api("GET", path)["body"]["data"];
                return seen.value("status", "") == "ok";
            }, 120))
            throw std::runtime_error("the storage was not initialised: " + seen.dump() + tailOf(daemonLog()));
        return path.substr(path.rfind('/') + 1);
    }

    static std::map<int, double> ownCpu(const std::vector<int>& pids)
    {
        std::map<int, double> out;
        for (int pid : pids)
            out[pid] = benchfigures::processCpuTimes(pid).own();
        return out;
    }
    // The daemon's own processes (supervisor and worker), not the tools
    // and ssh they run.
    std::map<int, double> daemonCpu() const
    {
        std::vector<int> mine;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/" + std::to_string(_daemon) + "/exe", ec);
        for (int pid : benchfigures::processTree(_daemon))
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == self)
                mine.push_back(pid);
        return ownCpu(mine);
    }
    static double cpuSince(const std::map<int, double>& before, const std::map<int, double>& after)
    {
        double sum = 0;
        for (const auto& [pid, cpu] : after) {
            const auto was = before.find(pid);
            sum += cpu - (was == before.end() ? 0 : was->second);
        }
        return sum;
    }

    std::string _tool, _name, _remoteHome, _handDir, _commandRepo;
    StorageHost _host;
    int _panelRepos = 0, _handRepos = 0;
    bool _upped = false;
    ToolRun _command;
};

// The daemon's run directory (the ssh key and known hosts it hands to its
// tools) belongs to the host, and a daemon starting there removes what it
// takes for its own files left behind: the benchmark and its children get
// an empty one of their own, so that another daemon on this machine (a test
// beside the benchmark) neither sees nor removes the benchmark's files.
// Done before any thread starts: a process with threads cannot unshare.
bool privateRunDirectory()
{
    static const bool done = [] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (::mkdir("/var/run/qvbackup", 0711) != 0 && errno != EEXIST)
            return false;
        return ::mount("tmpfs", "/var/run/qvbackup", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711") == 0;
    }();
    return done;
}

void backup(benchmark::State& state, const std::string& tool)
{
    if (!privateRunDirectory()) {
        state.SkipWithError("no run directory of the benchmark's own (needs root)");
        return;
    }
    site();
    Road road(tool);
    if (!road.up(state))
        return;
    std::vector<double> panel, hand, untilTool, toolRun, afterTool, serviceCpu, daemonCpu;
    try {
        for (auto _ : state) {
            for (int i = 0; i < runCount(); ++i) {
                // The hand road needs a command line of the daemon's first.
                const bool panelFirst = i % 2 == 0 || panel.empty();
                auto viaPanel = [&] {
                    const PanelRun r = twice("a run through the panel", [&] { return road.viaPanel(i); });
                    panel.push_back(r.total);
                    untilTool.push_back(r.untilTool);
                    toolRun.push_back(r.tool);
                    afterTool.push_back(r.afterTool);
                    serviceCpu.push_back(r.serviceCpu);
                    daemonCpu.push_back(r.daemonCpu);
                };
                if (panelFirst)
                    viaPanel();
                hand.push_back(twice("a run by hand", [&] { return road.byHand(i); }));
                if (!panelFirst)
                    viaPanel();
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::cerr << tool << " command line of the daemon:";
    for (const auto& a : road.command().argv)
        std::cerr << " " << a;
    for (const auto& e : road.command().env)
        if (e.rfind("BORG_RSH=", 0) == 0 || e.rfind("BORG_BASE_DIR=", 0) == 0 || e.rfind("RESTIC_REPOSITORY=", 0) == 0)
            std::cerr << "\n  " << e;
    std::cerr << "\n  nice " << road.command().nice << ", ioprio " << road.command().ioprio << "\n";
    std::cerr << tool << " seconds, panel:";
    for (double v : panel)
        std::cerr << " " << v;
    std::cerr << " | by hand:";
    for (double v : hand)
        std::cerr << " " << v;
    std::cerr << "\n";
    const double p = percentile(panel, 0.5), h = percentile(hand, 0.5);
    state.counters["site_MB"] = static_cast<double>(road.siteBytes) / 1e6;
    state.counters["panel_s_p50"] = p;
    state.counters["hand_s_p50"] = h;
    state.counters["ratio_p50"] = p > 0 ? h / p : 0;
    state.counters["panel_s_best"] = percentile(panel, 0);
    state.counters["hand_s_best"] = percentile(hand, 0);
    state.counters["ratio_best"] = percentile(panel, 0) > 0 ? percentile(hand, 0) / percentile(panel, 0) : 0;
    state.counters["until_tool_s_p50"] = percentile(untilTool, 0.5);
    state.counters["tool_in_panel_s_p50"] = percentile(toolRun, 0.5);
    state.counters["after_tool_s_p50"] = percentile(afterTool, 0.5);
    state.counters["panel_agent_cpu_s"] = percentile(serviceCpu, 0.5);
    state.counters["qvbackup_cpu_s"] = percentile(daemonCpu, 0.5);
    benchfigures::labelWithLoad(state);
}

void BM_BorgBackup(benchmark::State& state)
{
    backup(state, "borg");
}
BENCHMARK(BM_BorgBackup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ResticBackup(benchmark::State& state)
{
    backup(state, "restic");
}
BENCHMARK(BM_ResticBackup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
