// certwright.vevi's VEVI client against a local pebble.
//
// BM_AccountCreation: a new P-256 key, one client, a nonce request and the
// signed newAccount POST, the way createAccount does it. Reports round trips
// per second and the share of a round trip spent signing the JWS (the rest
// is key generation, network and pebble).
//
// BM_CertificateIssuance: one certificate for two names from the pebble that
// takes every challenge as answered: order, authorizations, challenge
// answers, polling until ready, CSR, finalisation, polling until valid,
// download. Reports wall time per certificate and the share of it that this
// process spent on the CPU (the rest is waiting for pebble and the network).
//
// Starts its own pebble through the test fixture script and trusts pebble's
// certificate only inside a private mount namespace (needs root).

#include "BenchSmoke.h"
#include "TestSupport.h"
#include "Vevi/Account.h"
#include "Vevi/Authorization.h"
#include "Vevi/Order.h"
#include "Vevi/Client.h"
#include "Vevi/Directory.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/Jws.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

namespace {

class Pebble {
public:
    Pebble()
    {
        statePath = "/tmp/certwright-bench-" + std::to_string(getpid()) + ".env";
        // Nonce rejections would add 50 ms pauses: measure the protocol, not them.
        setenv("PEBBLE_WFE_NONCEREJECT", "0", 1);
        // The peers live as long as this process, not the shell below.
        setenv("QV_FIXTURE_OWNER", std::to_string(getpid()).c_str(), 1);
        const std::string start = std::string("python3 ") + CERTWRIGHT_FIXTURE_SCRIPT + " start " + statePath + " -";
        if (system(start.c_str()) != 0)
            throw std::runtime_error("pebble did not start");
        // The script keeps its state where the run keeps fixture state.
        std::ifstream in(testsupport::fixtureStateFile(statePath));
        std::string line;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                state[line.substr(0, eq)] = line.substr(eq + 1);
        if (unshare(CLONE_NEWNS) != 0)
            throw std::runtime_error(std::string("unshare: ") + strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(std::string("private mounts: ") + strerror(errno));
        if (mount(state["TRUST_DIR"].c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind mount of " + state["TRUST_DIR"] + ": " + strerror(errno));
        cURLpp::init(nullptr, 3);
    }
    ~Pebble()
    {
        const std::string stop = std::string("python3 ") + CERTWRIGHT_FIXTURE_SCRIPT + " stop " + statePath;
        (void)!system(stop.c_str());
    }
    std::string statePath;
    std::map<std::string, std::string> state;
};

Pebble& pebble()
{
    static Pebble p;
    return p;
}

// The same signing work doRequest does for a newAccount request.
void signLikeNewAccount(const Vevi::Account& account, const std::string& url)
{
    Jwk jwk(account.getPrivateKey());
    Jws jws(Jws::ES256);
    jws.addProtectedHeader("nonce", "oFvnlFP1wIhRlYS2jTaXbA");
    jws.addProtectedHeader("url", url);
    jws.setPayload(account.getRequestJson(true, url));
    jws.sign(jwk, true);
    benchmark::DoNotOptimize(jws.dump().dump());
}

void BM_AccountCreation(benchmark::State& state)
{
    const std::string directoryUrl = pebble().state["PEBBLE_DIRECTORY"];
    Vevi::Directory* directory = Vevi::Directory::get(directoryUrl, json());
    double keygen = 0, roundTrip = 0, signing = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        Vevi::Account account(std::list<std::string>{"bench@example.org"});
        account.setTermsOfServiceAgreed(true);
        auto t1 = clock_type::now();
        Vevi::Client client(directory);
        client.newAccount(account);
        auto t2 = clock_type::now();
        signLikeNewAccount(account, directory->getNewAccount());
        auto t3 = clock_type::now();
        keygen += std::chrono::duration<double>(t1 - t0).count();
        roundTrip += std::chrono::duration<double>(t2 - t1).count();
        signing += std::chrono::duration<double>(t3 - t2).count();
        // The signing replica is not part of the measured round trip.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["keygen_us"] = keygen / n * 1e6;
    state.counters["roundtrip_us"] = roundTrip / n * 1e6;
    state.counters["sign_us"] = signing / n * 1e6;
    // Share of one account creation (key + round trip) spent signing; the
    // remainder beyond key generation is network, TLS and pebble.
    state.counters["sign_share"] = signing / (keygen + roundTrip);
    state.counters["network_server_share"] = (roundTrip - signing) / (keygen + roundTrip);
    state.counters["creations_per_s"] = benchmark::Counter(n / (keygen + roundTrip));
}
BENCHMARK(BM_AccountCreation)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));


double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string csrFor(const std::list<std::string>& names)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq req(key, "");
    req.setCommonName(names.front());
    for (const auto& name : names)
        req.addSAN(name);
    std::string b64;
    std::istringstream in(req.pem());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0)
            b64 += line;
    std::vector<unsigned char> der;
    Base64::decode(b64, der, false);
    return Base64::encode(der, true, 0);
}

void pauseMs(long ms)
{
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void BM_CertificateIssuance(benchmark::State& state)
{
    Vevi::Directory* directory = Vevi::Directory::get(pebble().state["PEBBLE_VALID_DIRECTORY"], json());
    Vevi::Account account(std::list<std::string>{"bench@example.org"});
    account.setTermsOfServiceAgreed(true);
    {
        Vevi::Client client(directory);
        client.newAccount(account);
    }
    double wall = 0, cpu = 0;
    int serial = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        const double c0 = cpuSeconds();
        std::list<std::string> names;
        for (const char* host : {"a", "b"})
            names.push_back(std::string(host).append(std::to_string(serial)).append(".bench.test"));
        ++serial;
        Vevi::Client client(directory);
        Vevi::Order order(directory, names, json());
        client.newOrder(account, order);
        order.setAuthsObj(client.loadAuthorizations(account, order));
        for (const auto& authz : order.getAuthsObj())
            for (const auto& challenge : authz.getChallenges())
                if (challenge->getType() == "http-01" && authz.getStatus() == Vevi::Authorization::PENDING)
                    client.respondChallenge(account, challenge->getUrl());
        for (int i = 0; i < 400 && order.getStatus() != Vevi::Order::READY; ++i) {
            pauseMs(2);
            client.updateOrder(account, order);
        }
        client.finalizeOrder(account, order, csrFor(names));
        for (int i = 0; i < 400 && order.getStatus() != Vevi::Order::VALID; ++i) {
            pauseMs(2);
            client.updateOrder(account, order);
        }
        auto chain = client.fetchCertificate(account, order);
        if (chain.empty())
            state.SkipWithError("no certificate");
        const double w = std::chrono::duration<double>(clock_type::now() - t0).count();
        wall += w;
        cpu += cpuSeconds() - c0;
        state.SetIterationTime(w);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms_per_cert"] = wall / n * 1e3;
    state.counters["cpu_ms_per_cert"] = cpu / n * 1e3;
    state.counters["cpu_share"] = cpu / wall;
    state.counters["waiting_share"] = 1.0 - cpu / wall;
}
BENCHMARK(BM_CertificateIssuance)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(5.0));

} // namespace
