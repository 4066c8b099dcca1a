// The application catalogue's update from a repository of 500 applications
// served over HTTPS on loopback (a CA made for the run), into SQLite: the
// document fetched, checked and applied with every entry new, against
// /usr/bin/python3 fetching the same document from the same server with the
// same CA and parsing it in the same run (the process as a user starts it:
// interpreter, urllib over TLS, json.loads), so that the transfer counts on
// both sides. Reports both times and ratio = ours / python; python_parse_ms
// is the parse of the document from a file alone, which shows what the
// transfer costs Python. On a 15-core host under load 3-8: ours 30 ms,
// python 65 ms (24.6 ms of it the parse alone), ratio 0.46; perf puts
// about half of ours in SQLite's inserts, a quarter in the kernel and
// under 1 % in libcurl.
#include "BenchSmoke.h"
#include "PanelBench.h"

#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Web/WebApp.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include "TestSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* kRepoServer = R"PY(
import http.server, ssl, sys, os
cert, key, root = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        p = os.path.join(root, os.path.basename(self.path))
        out, status = (open(p, 'rb').read(), 200) if os.path.isfile(p) else (b'', 404)
        self.send_response(status)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

const char* kPythonFetch = "import json, ssl, sys, urllib.request\n"
                           "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                           "with urllib.request.urlopen(sys.argv[1], context=ctx, timeout=30) as r:\n"
                           "    d = json.loads(r.read())\n"
                           "print(len(d['repo']))\n";
const char* kPythonParse = "import json, sys\nwith open(sys.argv[1], 'rb') as f:\n    d = json.loads(f.read())\n"
                           "print(len(d['repo']))\n";

json repository(int apps)
{
    json doc{{"version", 1}, {"repo", json::array()}, {"versions", json::array()}, {"texts", json::array()}};
    for (int i = 1; i <= apps; ++i) {
        const std::string name = "app" + std::to_string(i);
        // One icon for all: the run measures the document, not 500 icons.
        doc["repo"].push_back({{"id", i}, {"rev", 1}, {"name", name}, {"icon", "app.png"}});
        doc["versions"].push_back({{"id", i}, {"rev", 1}, {"appid", i}, {"version_str", "1.2.3"},
                                   {"version_major", 1}, {"version_minor", 2}, {"version_patch", 3},
                                   {"inst_name", name + ".qvi"}, {"inst_sha1", std::string(40, 'a')},
                                   {"inst_version", 1}, {"release_date", "2026-01-02 00:00:00"},
                                   {"rq_php_min", "8.1"}, {"rq_mysql_min", "10.5"}});
        for (const char* lang : {"en", "de"})
            doc["texts"].push_back({{"rev", 1}, {"appid", i}, {"lang", lang}, {"title", "Application " + name},
                                    {"desc_short", "A short description of " + name},
                                    {"desc_long", std::string(400, 'x')}, {"vendor_url", "https://vendor.example/"}});
    }
    return doc;
}

struct Fixture {
    testsupport::TempDir dir{"qvappbench"};
    servicebench::PanelDatabase db{dir / "bench.db"};
    std::unique_ptr<testsupport::PeerProcess> repo;
    std::string document, url;

    explicit Fixture(int apps)
    {
        const std::string d = dir.path();
        if (!testsupport::makeLoopbackPki(d, "Bench CA").empty())
            throw std::runtime_error("openssl failed");
        std::filesystem::create_directories(d + "/www");
        std::filesystem::create_directories(d + "/icons");
        document = repository(apps).dump();
        std::ofstream(d + "/www/repo-v3.json") << document;
        std::ofstream(d + "/www/app.png") << "PNG";
        repo = std::make_unique<testsupport::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-c", kRepoServer, d + "/srv.pem", d + "/srv.key", d + "/www"});
        const std::string base = "https://127.0.0.1:" + std::to_string(repo->port());
        QvDefaults::_defaults["apps.repo.baseUrl"] = base;
        QvDefaults::_defaults["apps.repo.caFile"] = d + "/ca.pem";
        Objects::WebApp::iconDirectory = d + "/icons/";
        cURLpp::init(nullptr, 3);
        url = base + "/repo-v3.json";
        // The test repository in place of the maker's, which a new
        // database names.
        db.conn->exec(("UPDATE APPREPOSOURCE SET AS_URL='" + url + "'").c_str());
    }
    ~Fixture()
    {
        cURLpp::cleanup();
        QvDefaults::_defaults.clear();
    }
    // Every entry new again, and the source due.
    void empty()
    {
        db.conn->exec("DELETE FROM APPREPO");
        db.conn->exec("UPDATE APPREPOSOURCE SET AS_UPDATED=NULL");
    }
};

void BM_CatalogueUpdateVsPython(benchmark::State& state)
{
    const int apps = static_cast<int>(state.range(0));
    Fixture f(apps);
    double ours = 0, python = 0, parse = 0;
    uint64_t runs = 0;
    auto python3 = [](const char* script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto t0 = Clock::now();
        testsupport::RunResult r = testsupport::run(argv);
        if (r.status != 0)
            throw std::runtime_error("python3 failed: " + r.out);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        f.empty();
        auto t0 = Clock::now();
        Objects::WebApp::updateRepos(*f.db.conn);
        auto t1 = Clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        python += python3(kPythonFetch, {f.url, f.dir / "ca.pem"});
        parse += python3(kPythonParse, {f.dir / "www/repo-v3.json"});
        ++runs;
    }
    auto s = f.db.conn->prepare("SELECT COUNT(*) AS N FROM APPREPO");
    s->execute();
    const int64_t stored = s->fetchRow()->int64("N");
    if (stored != apps)
        state.SkipWithError("the update did not store every application");
    state.counters["ours_ms"] = ours / static_cast<double>(runs);
    state.counters["python_ms"] = python / static_cast<double>(runs);
    state.counters["python_parse_ms"] = parse / static_cast<double>(runs);
    state.counters["ratio"] = ours / python;
    state.counters["document_kb"] = static_cast<double>(f.document.size()) / 1024.0;
}

} // namespace

BENCHMARK(BM_CatalogueUpdateVsPython)
    ->Arg(benchsmoke::size(500, 20))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsmoke::iterations(10));
