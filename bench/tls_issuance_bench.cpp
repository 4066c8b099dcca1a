// Issuance of a certificate: from the REST call that orders it to the real
// Apache serving it, through the running panel, the certificate module
// against Debian's pebble (validating http-01 on Apache's plain port, as the
// road tests start it), the panel host's own agent placing the challenge
// file and installing the certificate through the system's Lua scripts; p50
// over 20 certificates. Against the same issuance by hand: Debian's lego
// answering http-01 through the same Apache's web root (--http.webroot),
// its files copied into Apache's configuration beside a virtual host of
// their own, the configuration checked and Apache reloaded gracefully.
// Reported: p50 and p90 of both, their ratio, and the CPU per issuance of
// the panel (its processes, the agent, the module and every program they
// waited for) beside lego's (lego, the copy, the check).
//
// The module trusts pebble as a host trusts a root of its own: a copy of
// the system's hashed directory with pebble's root added, named by the
// provider's "trustDirectory". Run as root (web spaces are Linux users,
// the fixture overlays /etc and /usr/lib for this process alone).
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "TlsRoadFixture.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using benchfigures::percentile;

const int kCertificates = benchsmoke::size(20, 1);
// An issuance that takes longer failed; it is not a sample.
constexpr auto kDeadline = std::chrono::seconds(180);

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double childrenCpuSeconds()
{
    rusage r{};
    ::getrusage(RUSAGE_CHILDREN, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The road's fixture, driven outside a test run.
class Road : public servicetest::TlsRoad {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // CPU seconds spent so far by the panel and its agent (the supervisor
    // and its children) themselves, and by the programs they waited for
    // (the module's runs, the agent's checkers and commands).
    struct PanelCpu {
        double own = 0, programs = 0;
    };
    std::function<PanelCpu()> panelCpuMeter()
    {
        std::vector<int> panel = benchfigures::childrenOf(pidFromFile());
        panel.push_back(pidFromFile());
        return [panel] {
            PanelCpu sum;
            for (int pid : panel) {
                const auto t = benchfigures::processCpuTimes(pid);
                sum.own += t.own();
                sum.programs += t.children();
            }
            return sum;
        };
    }

    // Pebble's provider with one free DV product, whose certificates get
    // an elliptic key as lego's do.
    std::string provider() const
    {
        json product{{"id", "dv"},       {"name", "Pebble DV"}, {"type", "tls"},       {"validation", "DV"},
                     {"free", true},     {"san", 0},            {"keyDefault", "ec-prime256v1"}};
        return json{{"module", "vevi"},
                    {"providers",
                     {{{"name", "pebble"},
                       {"description", "Test authority"},
                       {"logo", "pebble.svg"},
                       {"priority", 10},
                       {"freeDV", true},
                       {"website", "https://ca.site.test/"},
                       {"configuration",
                        {{"directory", svc.pebble().directory},
                         {"trustDirectory", svc.pebble().trustDir},
                         {"products", {product}}}}}}}}
            .dump();
    }

    // What the newest certificate row, its jobs and its log say, for a
    // failure's text.
    std::string newestCertificate()
    {
        const std::string newest = "(SELECT MAX(SSL_ID) FROM SSLCERTS)";
        return query("SELECT SSL_ID, SSL_NAME, SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + newest) +
               query("SELECT TJ_ID, TJ_STATUS FROM TLSJOBS WHERE TJ_SSLID=" + newest) +
               query("SELECT TL_MSG FROM TLSLOG WHERE TL_CERTID=" + newest);
    }

    // Whether Apache offers a certificate of pebble's for the name.
    bool servedByPebble(const std::string& name)
    {
        const std::string seen = offered(name);
        return seen.find("CN = " + name) != std::string::npos && seen.find("issuer") != std::string::npos &&
               seen.find("Pebble") != std::string::npos;
    }

    // The issuance of one name through REST, as a client orders it: the
    // certificate of the DV product with a new key and request made by the
    // panel, named by the host that is to serve it. Empty when Apache
    // serves it, else why not.
    std::string throughThePanel(const std::string& name)
    {
        json cert = api("POST", "/tls/certs",
                        {{"product", "dv"},
                         {"autoAssign", false},
                         {"autoRenew", true},
                         {"newCsr", {{"commonName", name}, {"san", {name}}}}});
        const std::string location = cert.value("location", "");
        if (cert["status"] != 201 || location.find("/tls/certs/") == std::string::npos)
            return "the order was refused: " + cert.dump();
        const std::string id = location.substr(location.rfind('/') + 1);
        json host = api("PATCH", "/domains/" + name, {{"web", {{"tlsCertificate", id}}}});
        if (host["status"] != 200 && host["status"] != 204)
            return "the host did not take the certificate: " + host.dump();
        const auto start = Clock::now();
        while (!servedByPebble(name)) {
            if (Clock::now() - start > kDeadline)
                return "Apache never served the ordered certificate of " + name + ": " + newestCertificate();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // The by-hand issuance of one name: lego through the web root, the
    // files and a virtual host of their own in Apache's configuration,
    // checked, Apache reloaded gracefully. Empty when Apache serves it,
    // else why not.
    std::string byHand(const std::string& name, const std::string& webRoot)
    {
        const std::string work = tmp / ("lego-" + name);
        auto lego = testsupport::run({"/usr/bin/env", "LEGO_CA_CERTIFICATES=" + svc.pebble().rootFile, "/usr/bin/lego",
                                      "--accept-tos", "--email", "bench@site.test", "--server", svc.pebble().directory,
                                      "--domains", name, "--http", "--http.webroot", webRoot, "--key-type", "ec256",
                                      "--path", work, "run"});
        if (lego.status != 0)
            return "lego: " + lego.out;
        const std::string dir = svc.path("/etc/apache2/bench-ssl");
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(work + "/certificates/" + name + ".crt", dir + "/" + name + ".crt",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(work + "/certificates/" + name + ".key", dir + "/" + name + ".key",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(dir + "/" + name + ".key", std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);
        std::ofstream(svc.path("/etc/apache2/sites-enabled/bench-" + name + ".conf"))
            // The form of the panel's own virtual hosts: one of an address
            // of its own would take every name of that address.
            << "<VirtualHost *:" << tlsPort << ">\n"
            << "    ServerName " << name << "\n"
            << "    DocumentRoot " << webRoot << "\n"
            << "    SSLEngine on\n"
            << "    SSLCertificateFile " << dir << "/" << name << ".crt\n"
            << "    SSLCertificateKeyFile " << dir << "/" << name << ".key\n"
            << "</VirtualHost>\n";
        auto check = testsupport::run({"/usr/sbin/apache2", "-t", "-f", svc.path("/etc/apache2/apache2.conf")});
        if (check.status != 0)
            return "apache2 -t: " + check.out;
        ::kill(std::stoi(testsupport::readFile(svc.path("/run/apache2/apache2.pid"))), SIGUSR1);
        const auto start = Clock::now();
        while (!servedByPebble(name)) {
            if (Clock::now() - start > kDeadline)
                return "Apache never served lego's certificate of " + name;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    void run(benchmark::State& state)
    {
        up();
        prepare();
        providerFile("tls-pebble.json", provider());
        svc.startPhpFpm();
        svc.startApache();
        startPanel();
        manageTheWebServer();
        if (address.empty()) {
            state.SkipWithError("the web server was not managed");
            down();
            return;
        }
        svc.pebble().resolveTo(address);
        contract = uniqueName("ti");
        json made = makeOwnWebContract(contract, {{"tls", true}});
        if (made["status"] != 201 || !systemAccountMade(contract)) {
            state.SkipWithError(("the contract was not made: " + made.dump()).c_str());
            down();
            return;
        }
        const std::string webRoot = webPath(contract) + "/htdocs";
        json account = api("POST", "/tls/accounts",
                           {{"provider", "pebble"},
                            {"params", {{"termsOfServiceAgreed", true}, {"contact", {"bench@site.test"}}}}});
        if (account["status"] != 201) {
            state.SkipWithError(("no TLS account: " + account.dump()).c_str());
            down();
            return;
        }
        // Every name is a host of the web space, served over plain HTTP
        // before its certificate is asked for, by either way.
        std::vector<std::string> ours, theirs;
        for (int i = 0; i < kCertificates; ++i) {
            ours.push_back("c" + std::to_string(i) + ".issuance.test");
            theirs.push_back("l" + std::to_string(i) + ".issuance.test");
        }
        for (const auto* names : {&ours, &theirs})
            for (const std::string& name : *names) {
                json domain = api("POST", "/domains",
                                  {{"account", contract},
                                   {"domain", name},
                                   {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
                if (domain["status"] != 201) {
                    state.SkipWithError(("the domain was not made: " + domain.dump()).c_str());
                    down();
                    return;
                }
            }
        // A page of the web space's own tells its host from another.
        std::ofstream(webRoot + "/index.html") << "issuance";
        ::chmod((webRoot + "/index.html").c_str(), 0644);
        const std::string plain = std::to_string(plainPort);
        auto servedPlain = [&](const std::string& name) {
            return testsupport::run({"/usr/bin/curl", "-s", "--resolve", name + ":" + plain + ":" + address,
                                     "http://" + name + ":" + plain + "/"})
                       .out == "issuance";
        };
        if (!RealService::eventually([&] { return servedPlain(ours.back()) && servedPlain(theirs.back()); }, std::chrono::seconds(120))) {
            state.SkipWithError("the hosts were never served");
            down();
            return;
        }

        const auto panelCpu = panelCpuMeter();
        std::vector<double> panelMs, panelCpuMs, panelOwnMs, handMs, handCpuMs;
        // The panel's way stops at its first failure; lego's figures are
        // still taken, and the failure is the run's error.
        std::string panelFailure, handFailure;
        for (auto _ : state) {
            for (int i = 0; i < kCertificates && handFailure.empty(); ++i) {
                if (panelFailure.empty()) {
                    const PanelCpu cpuBefore = panelCpu();
                    const auto ordered = Clock::now();
                    panelFailure = throughThePanel(ours[i]);
                    if (panelFailure.empty()) {
                        panelMs.push_back(ms(Clock::now() - ordered));
                        const PanelCpu cpuAfter = panelCpu();
                        panelOwnMs.push_back(1000 * (cpuAfter.own - cpuBefore.own));
                        panelCpuMs.push_back(panelOwnMs.back() + 1000 * (cpuAfter.programs - cpuBefore.programs));
                    }
                }
                const double handCpuBefore = childrenCpuSeconds();
                const auto started = Clock::now();
                handFailure = byHand(theirs[i], webRoot);
                if (handFailure.empty()) {
                    handMs.push_back(ms(Clock::now() - started));
                    handCpuMs.push_back(1000 * (childrenCpuSeconds() - handCpuBefore));
                }
            }
        }
        const std::string failure = panelFailure.empty() ? handFailure : "the panel: " + panelFailure;
        // The figures are printed also when one way failed: the library
        // shows no counters of a run with an error.
        std::printf("issued through the panel: %zu, p50 %.0f ms, p90 %.0f ms, CPU p50 %.0f ms (panel, agent and the programs "
                    "they ran), of which panel and agent themselves %.0f ms\n"
                    "issued by lego by hand: %zu, p50 %.0f ms, p90 %.0f ms, CPU p50 %.0f ms (lego, copy, check)\n",
                    panelMs.size(), percentile(panelMs, 0.5), percentile(panelMs, 0.9), percentile(panelCpuMs, 0.5),
                    percentile(panelOwnMs, 0.5),
                    handMs.size(), percentile(handMs, 0.5), percentile(handMs, 0.9), percentile(handCpuMs, 0.5));
        if (!panelMs.empty() && !handMs.empty())
            std::printf("ratio panel / by hand, p50: %.2f\n", percentile(panelMs, 0.5) / percentile(handMs, 0.5));
        if (!failure.empty())
            state.SkipWithError(failure.substr(0, 2000).c_str());
        state.counters["panel_p50_ms"] = percentile(panelMs, 0.5);
        state.counters["panel_p90_ms"] = percentile(panelMs, 0.9);
        state.counters["lego_p50_ms"] = percentile(handMs, 0.5);
        state.counters["lego_p90_ms"] = percentile(handMs, 0.9);
        state.counters["ratio_p50"] =
            percentile(handMs, 0.5) > 0 ? percentile(panelMs, 0.5) / percentile(handMs, 0.5) : 0;
        state.counters["panel_cpu_p50_ms"] = percentile(panelCpuMs, 0.5);
        state.counters["panel_own_cpu_p50_ms"] = percentile(panelOwnMs, 0.5);
        state.counters["lego_cpu_p50_ms"] = percentile(handCpuMs, 0.5);
        state.counters["issued"] = static_cast<double>(panelMs.size());
        benchfigures::labelWithLoad(state);
        down();
    }
};

void BM_TlsIssuance(benchmark::State& state)
{
    Road road;
    road.run(state);
}
BENCHMARK(BM_TlsIssuance)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
