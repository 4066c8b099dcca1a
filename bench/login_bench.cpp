// The browser's side of a login against the running service on loopback
// (the real program, started here as root with a temporary state, SQLite,
// plain HTTP): login round trips per second, and a session-checked GET of
// the application against the tiny routed GET of the library's HTTP
// benchmark, served by the same library on a loop thread of this process.
// Both GETs go over keep-alive connections from the same blocking client.
//
// Reports the times per request, the ratio session GET / tiny GET, and the
// session check's own cost (the difference) as a share of a tiny request;
// the target is a share below one third. The service's own 404 (no handler,
// no job queue) is printed beside them. On a loaded machine the wall times
// mostly measure waiting for a processor, so the same three figures are also
// given as processor time of the serving side per request (the service's
// processes, and the tiny server's loop thread), with their ratio. With
// QV_BENCH_BASELINE set (see ServiceBench.h) an earlier build's service is
// measured in the same rounds ("base_" counters).
#include "BenchSmoke.h"
#include "ServiceBench.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace servicebench;
const char kAgent[] = "LoginBench/1.0";

std::string loginRequest()
{
    const std::string body =
        nlohmann::json{{"login", "admin"}, {"passwd", kPassword}, {"auth", {{"confirm", true}}}}.dump();
    return "POST /quintovale/app/login HTTP/1.1\r\nHost: bench\r\nUser-Agent: " + std::string(kAgent) +
           "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With a baseline, each iteration is a login on each service in turn, so
// that the machine's load falls on both ("login_ms", "base_login_ms": the
// median wall time of one).
void BM_LoginRoundTrip(benchmark::State& state)
{
    Client c(Service::get().port);
    std::unique_ptr<Client> base;
    if (Service* b = Service::baseline())
        base = std::make_unique<Client>(b->port);
    const std::string request = loginRequest();
    std::vector<double> mine, theirs;
    auto timed = [&](Client& client, std::vector<double>& into) {
        std::string body;
        const auto t0 = Clock::now();
        const int status = client.roundTrip(request, &body);
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 200)
            state.SkipWithError(("login refused: " + body).c_str());
        return status == 200;
    };
    for (auto _ : state) {
        if (!timed(c, mine) || (base && !timed(*base, theirs)))
            return;
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["login_ms"] = median(mine);
    if (base)
        state.counters["base_login_ms"] = median(theirs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0))->UseRealTime();

// A logged-in browser's session check on one service, and that service's
// own 404.
struct Checked {
    Service& service;
    Client panel;
    std::string check, unrouted;
    double checkCpu = 0, unroutedCpu = 0, checkWall = 0, unroutedWall = 0;

    Checked(Service& s, bool notouch) : service(s), panel(s.port)
    {
        std::string body, head;
        if (panel.roundTrip(loginRequest(), &body, &head) != 200)
            throw std::runtime_error("login refused: " + body);
        const std::string id = nlohmann::json::parse(body).at("id");
        const size_t at = head.find("\r\nSet-Cookie: id=");
        if (at == std::string::npos)
            throw std::runtime_error("no session cookie");
        const std::string cookie = head.substr(at + 17, 8);
        check = "GET /quintovale/app/session?id=" + id + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: " + kAgent +
                "\r\nAccept: application/json\r\nCookie: id=" + cookie +
                (notouch ? "\r\nx-session-options: notouch" : "") + "\r\n\r\n";
        if (panel.roundTrip(check, &body) != 200)
            throw std::runtime_error("session check refused: " + body);
        // The service's own answer without a handler (the router's 404 on
        // its loop thread) shows what the job queue and the session cost on
        // top.
        unrouted = "GET /quintovale/app/none HTTP/1.1\r\nHost: bench\r\nUser-Agent: " + std::string(kAgent) +
                   "\r\nAccept: application/json\r\n\r\n";
    }

    // One block of each; false after a wrong answer.
    bool block(int count)
    {
        double c0 = service.cpuUs();
        auto t0 = Clock::now();
        for (int k = 0; k < count; k++)
            if (panel.roundTrip(check) != 200)
                return false;
        auto t1 = Clock::now();
        double c1 = service.cpuUs();
        for (int k = 0; k < count; k++)
            if (panel.roundTrip(unrouted) != 404)
                return false;
        auto t2 = Clock::now();
        unroutedCpu += service.cpuUs() - c1;
        checkCpu += c1 - c0;
        checkWall += std::chrono::duration<double, std::micro>(t1 - t0).count();
        unroutedWall += std::chrono::duration<double, std::micro>(t2 - t1).count();
        return true;
    }
};

void sessionCheckRatio(benchmark::State& state, bool notouch)
{
    std::unique_ptr<Checked> ours, base;
    try {
        ours = std::make_unique<Checked>(Service::get(), notouch);
        if (Service* b = Service::baseline())
            base = std::make_unique<Checked>(*b, notouch);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    TinyServer tinyServer;
    Client tiny(tinyServer.port);
    const std::string tinyRequest = "GET /tiny HTTP/1.1\r\nHost: bench\r\nUser-Agent: " + std::string(kAgent) +
                                    "\r\nAccept: application/json\r\n\r\n";
    constexpr int kBlock = 200;
    double ref = 0, refCpu = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        if (!ours->block(kBlock) || (base && !base->block(kBlock))) {
            state.SkipWithError("a panel request got a wrong answer");
            return;
        }
        const double tiny1 = tinyServer.cpuUs();
        auto t0 = Clock::now();
        for (int k = 0; k < kBlock; k++)
            if (tiny.roundTrip(tinyRequest) != 200) {
                state.SkipWithError("tiny GET failed");
                return;
            }
        ref += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        refCpu += tinyServer.cpuUs() - tiny1;
        calls += kBlock;
    }
    const double n = static_cast<double>(calls);
    state.counters["tiny_get_us"] = ref / n;
    state.counters["tiny_cpu_us"] = refCpu / n;
    auto report = [&](const Checked& c, const std::string& prefix) {
        state.counters[prefix + "session_get_us"] = c.checkWall / n;
        state.counters[prefix + "service_404_us"] = c.unroutedWall / n;
        state.counters[prefix + "ratio"] = c.checkWall / ref;
        state.counters[prefix + "check_share"] = (c.checkWall - ref) / ref;
        state.counters[prefix + "session_cpu_us"] = c.checkCpu / n;
        state.counters[prefix + "service_404_cpu_us"] = c.unroutedCpu / n;
        state.counters[prefix + "cpu_ratio"] = c.checkCpu / refCpu;
        state.counters[prefix + "cpu_ratio_404"] = c.checkCpu / c.unroutedCpu;
    };
    report(*ours, "");
    if (base)
        report(*base, "base_");
}

void BM_SessionCheckedGetRatio(benchmark::State& state)
{
    sessionCheckRatio(state, false);
}
BENCHMARK(BM_SessionCheckedGetRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0))->UseRealTime();

void BM_SessionCheckedGetNotouchRatio(benchmark::State& state)
{
    sessionCheckRatio(state, true);
}
BENCHMARK(BM_SessionCheckedGetNotouchRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0))->UseRealTime();

} // namespace
