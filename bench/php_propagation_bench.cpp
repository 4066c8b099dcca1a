// Propagation of a PHP setting: from the REST answer of a change of a
// contract's memory_limit to the real Apache with PHP-FPM serving the new
// value, through the running panel, the panel host's own agent and the
// system's Lua scripts (pool written, checked with php-fpm -t and
// apachectl -t, FPM reloaded), over 50 changes; against the same change
// made by hand: the pool file edited and FPM reloaded (USR2), served the
// same way. Reported: p50 and p99 of both, their ratio, and the part up to
// the pool file holding the new value (panel, agent and the checkers).
// Goal: p99 under 250 ms in every run, of which the panel's and agent's
// part under 50 ms.
// Run as root (web spaces are Linux users); uptime is printed beside.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "BenchSmoke.h"
#include "WebRoadFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

using benchfigures::percentile;

// The road's fixture, driven outside a test run.
class Road : public servicetest::WebRoad {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // One plain GET of the site over a fresh connection; the body.
    std::string get(const std::string& host)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(svc.httpPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
            if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        const auto body = out.find("\r\n\r\n");
        return body == std::string::npos ? "" : out.substr(body + 4);
    }

    // The PATCH as a client sends it; true when taken (the route answers
    // 204 without a body, 200 with one).
    bool patch(const std::string& path, const json& body)
    {
        auto r = testsupport::run({"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH",
                                   "-H", "Authorization: Bearer " + kKey, "-H", "Content-Type: application/json",
                                   "--data-binary", body.dump(),
                                   "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path});
        return r.out == "200" || r.out == "204";
    }

    void run(benchmark::State& state)
    {
        up();
        svc.startPhpFpm();
        svc.startApache();
        // The agent offers loopback, the one address Apache listens on here.
        offerLoopback();
        startPanel();
        webServerOfThePanelHost();
        if (::testing::Test::HasFatalFailure()) {
            state.SkipWithError("the web server of the panel's host was not managed");
            down();
            return;
        }
        const std::string customer = makeCustomer("B100");
        const std::string name = uniqueName("bp");
        makeWebContract(customer, name, 100, {{"php", "FPM"}});
        if (!systemAccountMade(name)) {
            state.SkipWithError("the system account was not made");
            down();
            return;
        }
        const std::string home = webPath(name);
        std::ofstream(home + "/htdocs/index.php") << "<?php echo ini_get('memory_limit');\n";
        ::chmod((home + "/htdocs/index.php").c_str(), 0644);
        api("POST", "/customers/" + customer + "/domains",
                 {{"account", name}, {"domain", "bench.test"},
                  {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        if (!RealService::eventually([&] { return get("bench.test") == "128M"; })) {
            state.SkipWithError("the site never served");
            down();
            return;
        }
        const std::string contract = "/customers/" + customer + "/accounts/" + name;
        const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + name + ".conf");
        const std::string fpmPid = svc.path("/run/php/php8.2-fpm.pid");
        const auto deadline = std::chrono::seconds(30);

        std::vector<double> total, share, reference;
        for (auto _ : state) {
            for (int i = 0; i < benchsmoke::size(50, 2); ++i) {
                // Through the panel.
                const std::string value = std::to_string(200 + 2 * i) + "M";
                if (!patch(contract, {{"phpSettings",
                                            {{{"name", "memory_limit"}, {"value", value.substr(0, value.size() - 1)},
                                              {"unit", "mega"}}}}})) {
                    state.SkipWithError("the change was refused");
                    break;
                }
                const auto answered = Clock::now();
                bool written = false, served = false;
                while (!(served = get("bench.test") == value) && Clock::now() - answered < deadline) {
                    if (!written && testsupport::readFile(pool).find("\"" + value + "\"") != std::string::npos) {
                        written = true;
                        share.push_back(ms(Clock::now() - answered));
                    }
                }
                // A change that never arrived is a failure, not a sample of
                // the deadline's length.
                if (!served) {
                    state.SkipWithError("a change never reached the site");
                    break;
                }
                total.push_back(ms(Clock::now() - answered));

                // By hand: the same pool with the next value, FPM reloaded.
                const std::string manual = std::to_string(201 + 2 * i) + "M";
                std::string text = testsupport::readFile(pool);
                const auto at = text.find("\"" + value + "\"");
                if (at == std::string::npos) {
                    state.SkipWithError("the pool does not hold the value");
                    break;
                }
                text.replace(at, value.size() + 2, "\"" + manual + "\"");
                const auto edited = Clock::now();
                std::ofstream(pool + ".new") << text;
                std::filesystem::rename(pool + ".new", pool);
                ::kill(std::stoi(testsupport::readFile(fpmPid)), SIGUSR2);
                while (!(served = get("bench.test") == manual) && Clock::now() - edited < deadline) {
                }
                if (!served) {
                    state.SkipWithError("the change by hand never reached the site");
                    break;
                }
                reference.push_back(ms(Clock::now() - edited));
            }
        }
        state.counters["p50_ms"] = percentile(total, 0.5);
        state.counters["p99_ms"] = percentile(total, 0.99);
        state.counters["panel_agent_p50_ms"] = percentile(share, 0.5);
        state.counters["panel_agent_p99_ms"] = percentile(share, 0.99);
        state.counters["by_hand_p50_ms"] = percentile(reference, 0.5);
        state.counters["by_hand_p99_ms"] = percentile(reference, 0.99);
        state.counters["ratio_p50"] = percentile(reference, 0.5) > 0 ? percentile(total, 0.5) / percentile(reference, 0.5) : 0;
        state.counters["ratio_p99"] = percentile(reference, 0.99) > 0 ? percentile(total, 0.99) / percentile(reference, 0.99) : 0;
        benchfigures::labelWithLoad(state);
        down();
    }
};

void BM_PhpSettingPropagation(benchmark::State& state)
{
    Road road;
    road.run(state);
}
BENCHMARK(BM_PhpSettingPropagation)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
