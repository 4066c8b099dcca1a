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
// processes, and the tiny server's loop thread), with their ratio.
#include "ServiceBench.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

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

void BM_LoginRoundTrip(benchmark::State& state)
{
    Client c(Service::get().port);
    const std::string request = loginRequest();
    for (auto _ : state) {
        std::string body;
        if (c.roundTrip(request, &body) != 200) {
            state.SkipWithError(("login refused: " + body).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void sessionCheckRatio(benchmark::State& state, bool notouch)
{
    Service& service = Service::get();
    Client panel(service.port);
    std::string body, head;
    if (panel.roundTrip(loginRequest(), &body, &head) != 200) {
        state.SkipWithError(("login refused: " + body).c_str());
        return;
    }
    const std::string id = nlohmann::json::parse(body).at("id");
    const size_t at = head.find("\r\nSet-Cookie: id=");
    if (at == std::string::npos) {
        state.SkipWithError("no session cookie");
        return;
    }
    const std::string cookie = head.substr(at + 17, 8);
    const std::string check = "GET /quintovale/app/session?id=" + id + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: " +
                              kAgent + "\r\nAccept: application/json\r\nCookie: id=" + cookie +
                              (notouch ? "\r\nx-session-options: notouch" : "") + "\r\n\r\n";
    if (panel.roundTrip(check, &body) != 200) {
        state.SkipWithError(("session check refused: " + body).c_str());
        return;
    }
    TinyServer tinyServer;
    Client tiny(tinyServer.port);
    const std::string tinyRequest = "GET /tiny HTTP/1.1\r\nHost: bench\r\nUser-Agent: " + std::string(kAgent) +
                                    "\r\nAccept: application/json\r\n\r\n";
    // The service's own answer without a handler (the router's 404 on its
    // loop thread) shows what the job queue and the session cost on top.
    const std::string unrouted = "GET /quintovale/app/none HTTP/1.1\r\nHost: bench\r\nUser-Agent: " +
                                 std::string(kAgent) + "\r\nAccept: application/json\r\n\r\n";
    constexpr int kBlock = 200;
    double ours = 0, ref = 0, service404 = 0;
    double oursCpu = 0, refCpu = 0, service404Cpu = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        const double c0 = service.cpuUs();
        auto t0 = Clock::now();
        for (int k = 0; k < kBlock; k++)
            if (panel.roundTrip(check) != 200) {
                state.SkipWithError("session check refused");
                return;
            }
        auto t1 = Clock::now();
        const double c1 = service.cpuUs(), tiny1 = tinyServer.cpuUs();
        for (int k = 0; k < kBlock; k++)
            if (tiny.roundTrip(tinyRequest) != 200) {
                state.SkipWithError("tiny GET failed");
                return;
            }
        auto t2 = Clock::now();
        const double tiny2 = tinyServer.cpuUs(), c2 = service.cpuUs();
        for (int k = 0; k < kBlock; k++)
            if (panel.roundTrip(unrouted) != 404) {
                state.SkipWithError("unrouted GET not refused");
                return;
            }
        auto t3 = Clock::now();
        const double c3 = service.cpuUs();
        oursCpu += c1 - c0;
        refCpu += tiny2 - tiny1;
        service404Cpu += c3 - c2;
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        service404 += std::chrono::duration<double, std::micro>(t3 - t2).count();
        calls += kBlock;
    }
    state.counters["session_get_us"] = ours / static_cast<double>(calls);
    state.counters["tiny_get_us"] = ref / static_cast<double>(calls);
    state.counters["service_404_us"] = service404 / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
    state.counters["check_share"] = (ours - ref) / ref;
    state.counters["session_cpu_us"] = oursCpu / static_cast<double>(calls);
    state.counters["tiny_cpu_us"] = refCpu / static_cast<double>(calls);
    state.counters["service_404_cpu_us"] = service404Cpu / static_cast<double>(calls);
    state.counters["cpu_ratio"] = oursCpu / refCpu;
}

void BM_SessionCheckedGetRatio(benchmark::State& state)
{
    sessionCheckRatio(state, false);
}
BENCHMARK(BM_SessionCheckedGetRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_SessionCheckedGetNotouchRatio(benchmark::State& state)
{
    sessionCheckRatio(state, true);
}
BENCHMARK(BM_SessionCheckedGetNotouchRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace
