// A backup of a 200 MB SQLite database: qvdbbackup (online backup in steps,
// with its progress line) against the sqlite3 shell's ".backup" of the same
// file. Both run as child programs, output to /dev/null; the ratio of the two
// is the figure.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Fixture {
    std::string dir;
    std::string source;
    std::string config;
    Fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvdbbackupbenchXXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        source = dir + "/panel.db";
        sqlite3* db = nullptr;
        sqlite3_open(source.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB);"
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 200000) "
                     "INSERT INTO t SELECT x, randomblob(1000) FROM c;",
                     nullptr, nullptr, nullptr);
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
    static Fixture f;
    return f;
}

void runQuiet(const std::vector<std::string>& args)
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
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
BENCHMARK(BM_Qvdbbackup200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
BENCHMARK(BM_Sqlite3ShellBackup200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
