// Translation look-ups in a catalogue of realistic size, compiled by msgfmt
// at start-up: hits, misses, and the default language that needs no
// catalogue at all.
#include "libtessel/Util/I18n.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Each benchmark hands run() a language and one of two id lists, and run() times one I18n::gettext
// call per iteration while cycling through the list. The lists and the compiled catalogue belong
// to one Catalogue, which the benchmarks share. Its constructor binds the domain and adds the
// language before it returns, so no timed look-up comes earlier.
constexpr int kEntries = 3000;

std::string msgid(int i)
{
    return "The object with the number " + std::to_string(i) + " could not be saved";
}

struct Catalogue {
    std::string dir;
    std::vector<std::string> hits;
    std::vector<std::string> misses;

    Catalogue()
    {
        char tmpl[] = "/tmp/qvi18nbenchXXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        std::string lcDir = dir + "/de/LC_MESSAGES";
        std::filesystem::create_directories(lcDir);
        {
            // The inner scope closes the stream, and so flushes it, before msgfmt reads the file.
            std::ofstream po(dir + "/de.po");
            po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
            for (int i = 0; i < kEntries; ++i) {
                hits.push_back(msgid(i));
                // Numbers 3000 to 5999: worded like the hits, but with no entry in the catalogue.
                misses.push_back(msgid(i + kEntries));
                po << "msgid \"" << hits.back() << "\"\nmsgstr \"Das Objekt Nummer " << i
                   << " konnte nicht gespeichert werden\"\n\n";
            }
        }
        pid_t pid = fork();
        if (pid == 0) {
            execlp("msgfmt", "msgfmt", "-o", (lcDir + "/bench.mo").c_str(), (dir + "/de.po").c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if execlp fails; 127 makes the parent's status check throw.
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("msgfmt failed");
        I18n::bindTextDomain("bench", dir);
        I18n::addLanguage("de");
        // Getting the id itself back means no translation was found; the hit benchmarks would then
        // be timing misses.
        if (I18n::gettext("de", hits[0].c_str()) == hits[0].c_str())
            throw std::runtime_error("catalogue not found");
    }
    ~Catalogue()
    {
        I18n::cleanup();
        std::filesystem::remove_all(dir);
    }
};

// Built on the first call, exactly once even when several benchmark threads arrive together.
Catalogue& catalogue()
{
    static Catalogue c;
    return c;
}

void run(benchmark::State& state, const std::string& language, const std::vector<std::string>& ids)
{
    // Local, so each thread of a threaded run walks the list from 0 by itself.
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(I18n::gettext(language, ids[i].c_str()));
        if (++i == ids.size())
            i = 0;
    }
}

void BM_GettextHit(benchmark::State& state)
{
    run(state, "de", catalogue().hits);
}
BENCHMARK(BM_GettextHit);

void BM_GettextMiss(benchmark::State& state)
{
    run(state, "de", catalogue().misses);
}
BENCHMARK(BM_GettextMiss);

void BM_GettextDefaultLanguage(benchmark::State& state)
{
    // The same ids as the hit benchmark, so only the language differs.
    run(state, "en", catalogue().hits);
}
BENCHMARK(BM_GettextDefaultLanguage);

void BM_GettextHitThreads(benchmark::State& state)
{
    run(state, "de", catalogue().hits);
}
BENCHMARK(BM_GettextHitThreads)->Threads(2)->Threads(4);

} // namespace
