// Installing a web application through the real programs, from the REST
// POST to the served page: the quintovale service as root with its SQLite
// database and the panel host's own agent, a private MariaDB (the suite's
// fixture script) as the host's database server, Debian's Apache with
// PHP-FPM configured by the agent's scripts, and the catalogue from a
// repository on loopback HTTPS with the test tree's installer. Each
// installation of the tiny application is timed from its POST until the
// host serves its page with the title the installer kept in the
// application's database: the download run, the database and login made
// by the agent, the install run as the web-space user and the web server's
// new configuration are all inside. The removal that follows each one is
// waited for and not counted. Reported: p50, minimum and maximum over the
// installations. Run as root; the load average is printed beside.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "BenchMariaDb.h"
#include "Rest/AppRoadFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <pwd.h>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

using benchdb::MariaDb;

// The application road's fixture, driven by hand.
class Road : public servicetest::AppRoadFixture {
public:
    void TestBody() override {}

    void begin(int installations)
    {
        SetUp();
        stockWebServer();
        panelWithCatalogue();
        manageHostsDatabaseServer();
        webServerOfThePanelHost();
        contract = uniqueName("qb");
        key = contractWithSite("B100", contract, "bench.test", installations);
        tiny = entry(key, "tinyapp");
        if (tiny.empty())
            throw std::runtime_error("no catalogue entry: " + log());
        // The installer's variables, as the person's form asks for them.
        json vars = apiAs(key, "GET", "/apps/" + tiny + "/install/" + contract);
        if (vars["status"] != 200)
            throw std::runtime_error("the installer's variables: " + vars.dump());
    }
    void end() { TearDown(); }

    // Seconds from the POST to the served page of installation i; the
    // installation is removed again afterwards.
    double installOnce(int i)
    {
        const std::string name = "app" + std::to_string(i), title = "Bench " + std::to_string(i);
        const auto start = Clock::now();
        json made = apiAs(key, "POST", "/apps/" + tiny + "/install/" + contract,
                          {{"name", name}, {"domain", "bench.test"},
                           {"vars", {{"SITE_TITLE", title}, {"ADMIN_MAIL", "a@bench.test"}}}});
        if (made["status"] != 204)
            throw std::runtime_error("install: " + made.dump());
        if (!testsupport::waitUntil([&] { return served("bench.test", title); }, 120,
                                    std::chrono::milliseconds(10)))
            throw std::runtime_error("never served: " + installation(key, contract, name).dump() + log());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        json removed = apiAs(key, "DELETE", "/accounts/" + contract + "/apps/" + name);
        if (removed["status"] != 204 ||
            !servicetest::waitFor([&] { return installation(key, contract, name) == json(404); }, 120))
            throw std::runtime_error("removal: " + removed.dump() + installation(key, contract, name).dump());
        return seconds;
    }

    std::string contract, key, tiny;
};

void BM_AppInstallToServedPage(benchmark::State& state)
{
    const int n = benchsmoke::size(10, 1);
    std::unique_ptr<MariaDb> db;
    Road road;
    try {
        db = std::make_unique<MariaDb>();
        road.begin(n);
        for (auto _ : state) {
            std::vector<double> times;
            for (int i = 0; i < n; ++i)
                times.push_back(road.installOnce(i));
            std::sort(times.begin(), times.end());
            state.counters["p50_ms"] = times[times.size() / 2] * 1000;
            state.counters["min_ms"] = times.front() * 1000;
            state.counters["max_ms"] = times.back() * 1000;
            state.counters["installations"] = static_cast<double>(n);
            benchfigures::labelWithLoad(state);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    road.end();
    // A web-space user left behind would change the host the suite runs on.
    if (!road.contract.empty() && ::getpwnam(road.contract.c_str()))
        state.SkipWithError(("the user " + road.contract + " was not removed").c_str());
}
BENCHMARK(BM_AppInstallToServedPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
