// A backup of a 200 MB SQLite database: qvdbbackup (online backup in steps,
// with its progress line) against the sqlite3 shell's ".backup" of the same
// file. Both run as child programs, output to /dev/null; the ratio of the two
// is the figure.
#include "BenchSmoke.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// A panel database of rows rows of 1 KB in a directory of its own, with the
// configuration that names it.
struct Fixture {
    std::string dir;
    std::string source;
    std::string config;
    Fixture(const char* name, int rows, const char* journal)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        source = dir + "/panel.db";
        sqlite3* db = nullptr;
        sqlite3_open(source.c_str(), &db);
        const std::string sql = std::string("PRAGMA journal_mode=") + journal +
                                "; CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);"
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
                                std::to_string(rows) + ") INSERT INTO t SELECT x, randomblob(1000) FROM c;";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        config = dir + "/quintovale.conf";
        FILE* f = fopen(config.c_str(), "w");
        fprintf(f, "db_driver = sqlite\ndb_name = %s\n", source.c_str());
        fclose(f);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture()
{
    static Fixture f("qvdbbackupbench", benchsmoke::size(200000, 2000), "DELETE");
    return f;
}

// The program's exit status (128 + the signal when one ended it).
int runQuietStatus(const std::vector<std::string>& args)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void runQuiet(const std::vector<std::string>& args)
{
    if (runQuietStatus(args) != 0)
        throw std::runtime_error(args[0] + " failed");
}

void BM_Qvdbbackup200MB(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string target = f.dir + "/copy";
    for (auto _ : state) {
        runQuiet({QVDBBACKUP_BIN, "-f", f.config, target});
        state.PauseTiming();
        std::filesystem::remove(target + ".db");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(f.source)));
}
BENCHMARK(BM_Qvdbbackup200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsmoke::iterations(5));

void BM_Sqlite3ShellBackup200MB(benchmark::State& state)
{
    Fixture& f = fixture();
    const std::string target = f.dir + "/shell.db";
    for (auto _ : state) {
        runQuiet({"sqlite3", f.source, ".backup " + target});
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(f.source)));
}
BENCHMARK(BM_Sqlite3ShellBackup200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsmoke::iterations(5));

// The same copy beside a writer that commits every 5 ms, as the panel does
// under load, the database in WAL mode; the figure is again the ratio of the
// two. An own database of 50 MB keeps the run short.
Fixture& busyFixture()
{
    static Fixture f("qvdbbackupbusy", benchsmoke::size(50000, 2000), "WAL");
    return f;
}

// Commits a row every 5 ms while it lives.
class Writer {
public:
    explicit Writer(const std::string& path)
    {
        _thread = std::thread([this, path] {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_busy_timeout(db, 60000);
            for (int i = 0; !_stop; ++i) {
                sqlite3_exec(db, "INSERT INTO t (data) VALUES (randomblob(100))", nullptr, nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sqlite3_close(db);
        });
    }
    ~Writer()
    {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Seconds the program ran; timedOut tells whether timeout(1) cut it off.
double timedRun(const std::vector<std::string>& args, bool& timedOut)
{
    auto t0 = std::chrono::steady_clock::now();
    const int status = runQuietStatus(args);
    timedOut = status == 124;
    if (status != 0 && !timedOut)
        throw std::runtime_error(args[2] + " failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shell's ".backup" copies in steps and starts again whenever another
// connection writes, so beside a writer this busy it may never finish: its
// run is cut off at the limit and counted as the limit, which makes the
// ratio a lower bound (sqlite3_finished tells which runs ended by
// themselves). Ours must finish: a cut-off run of ours fails the benchmark.
void BM_BesideABusyWriter50MB(benchmark::State& state)
{
    Fixture& f = busyFixture();
    double ours = 0, shell = 0, shellFinished = 0;
    const char* configured = std::getenv("QV_BENCH_TIMEOUT");
    const std::string limit = configured ? configured : benchsmoke::on() ? "10" : "60";
    for (auto _ : state) {
        Writer writer(f.source);
        bool cut = false;
        ours += timedRun({"timeout", limit, QVDBBACKUP_BIN, "-f", f.config, f.dir + "/copy"}, cut);
        if (cut) {
            state.SkipWithError(("qvdbbackup did not finish beside the writer within " + limit + " s").c_str());
            break;
        }
        std::filesystem::remove(f.dir + "/copy.db");
        shell += timedRun({"timeout", limit, "sqlite3", f.source, ".backup " + f.dir + "/shell.db"}, cut);
        shellFinished += cut ? 0 : 1;
        std::filesystem::remove(f.dir + "/shell.db");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["qvdbbackup_s"] = ours / n;
    state.counters["sqlite3_backup_s"] = shell / n;
    state.counters["sqlite3_finished"] = shellFinished;
    state.counters["ratio_sqlite3_to_qvdbbackup"] = ours > 0 ? shell / ours : 0;
}
BENCHMARK(BM_BesideABusyWriter50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsmoke::iterations(3));

} // namespace
