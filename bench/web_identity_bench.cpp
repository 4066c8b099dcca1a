// What serving each web space as its own user costs: one web space's
// static file and PHP page from Debian's Apache and PHP-FPM as the agent's
// Lua scripts configure them (run by qvlua under a private root): prefork
// with mpm-itk, each host with AssignUserID and the lookahead that takes it
// before the request's own walk, the home the user's alone;
// against the same web space served the way of the earlier version: Debian's
// event MPM, every host as the web server's one user, the home, the pool's
// socket and the password files of that user's group. Both in one run on
// the same host, alternating (QV_BENCH_RUNS rounds, 2 by default; each
// measurement QV_BENCH_SECONDS, 5 by default; 1 and 1 in the smoke run). Load from wrk, 4 threads and
// 32 connections: kept alive (a browser's), and a new connection per
// request (mpm-itk forks a process for each connection it serves).
// Reported: requests per second of each setup, median over the rounds, and
// the ratio own user / shared user for each kind (with the range of the
// rounds' own ratios). Pin it whole (taskset) so that Apache, PHP-FPM and
// wrk share the same processors on both sides. Run as root (the web
// space is a system user); needs wrk.
#include "BenchFigures.h"
#include "BenchSmoke.h"
#include "StockWeb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pwd.h>

namespace {

using benchfigures::percentile;
using testsupport::readFile;
using testsupport::run;

int envNumber(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void replaceAll(const std::string& file, const std::string& from, const std::string& to)
{
    std::string text = readFile(file);
    for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::trunc) << text;
}

class Site {
public:
    Site()
    {
        user = "qvwi" + std::to_string(::getpid() % 100000);
        home = svc.path("/var/www/" + user);
        try {
            make();
        } catch (...) {
            // No destructor runs for a half-made object: the user goes here.
            drop();
            throw;
        }
    }

    ~Site() { drop(); }

    void make()
    {
        need(web.configure(), "true nil", "QV.web.configure");
        need(web.lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home,
            "QV.web.addAccount");
        passwd* pw = ::getpwnam(user.c_str());
        for (const auto& [name, text] : {std::pair<std::string, std::string>{"static.html", std::string(4096, 'x')},
                 {"index.php", "<?php echo 'hello from ', PHP_VERSION, \"\\n\";\n"}}) {
            const std::string file = home + "/htdocs/" + name;
            std::ofstream(file) << text;
            ::chmod(file.c_str(), 0644);
            if (::chown(file.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("chown " + file);
        }
        ownUser();
    }

    void drop()
    {
        // The removal reloads the web server and PHP-FPM, and starts them
        // where they are not running: they are ended after it.
        web.lua("answer(QV.web.deleteAccount(" + luaText(user) + ", {}))");
        svc.stopStock();
        run({"/usr/sbin/userdel", "-f", user});
        run({"/usr/sbin/groupdel", user});
    }

    // The setup of today: the web server's MPM for the web spaces' users
    // and the host as the agent writes it (a restart when the MPM changes).
    void ownUser()
    {
        need(web.configure(), "true nil", "QV.web.configure");
        need(web.lua("answer(QV.web.configureVHost({ name = " + luaText(user) + ", home = " + luaText(home) +
                     ", vhosts = { { servername = 'bench.test', docroot = 'htdocs' } } }))"),
            "true nil", "QV.web.configureVHost");
        served();
        isShared = false;
    }

    // The setup of the earlier version, made from today's files by hand.
    void sharedUser()
    {
        // A round that begins with the shared user follows one that ended
        // with it: the files are that setup's already.
        if (isShared)
            return;
        const std::string site = svc.path("/etc/apache2/sites-enabled/qv-" + user + ".conf");
        replaceAll(site, "    AssignUserID " + user + " " + user + "\n", "");
        // The lookahead that takes the user before the request's own walk
        // is part of what the own user costs.
        const std::string gate = "\"" + svc.path("/etc/apache2/quintovale/identity") + "\"";
        const std::string lookahead = "    RewriteEngine on\n    RewriteCond " + gate +
            " -F\n    RewriteRule \"^\" \"-\"\n    <Directory " + gate +
            ">\n        AllowOverride None\n        Options None\n        Require all granted\n    </Directory>\n";
        if (readFile(site).find(lookahead) == std::string::npos)
            throw std::runtime_error("the host file has no lookahead to take away: " + readFile(site));
        replaceAll(site, lookahead, "");
        replaceAll(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user + ".conf"),
            "listen.owner = " + user + "\nlisten.group = " + user + "\n",
            "listen.owner = www-data\nlisten.group = www-data\n");
        const uid_t wwwUid = ::getpwnam("www-data")->pw_uid;
        const gid_t wwwGid = ::getgrnam("www-data")->gr_gid;
        for (const char* rel : {"", "/htdocs", "/tmp"})
            if (::chown((home + rel).c_str(), static_cast<uid_t>(-1), wwwGid) != 0)
                throw std::runtime_error("chown " + home + rel);
        if (::chown(svc.path("/run/php/qv-" + user + ".sock").c_str(), wwwUid, wwwGid) != 0)
            throw std::runtime_error("chown of the pool's socket");
        const std::string mods = svc.path("/etc/apache2/mods-enabled/");
        for (const char* m : {"mpm_itk.load", "mpm_prefork.load", "mpm_prefork.conf"})
            std::filesystem::remove(mods + m);
        for (const char* m : {"mpm_event.load", "mpm_event.conf"})
            if (!std::filesystem::is_symlink(mods + m))
                std::filesystem::create_symlink(std::string("../mods-available/") + m, mods + m);
        stopApache();
        svc.startStockApache();
        reloadPhpFpm();
        served();
        isShared = true;
    }

    // wrk's requests per second for a path; a new connection per request
    // when `fresh`.
    double rate(const std::string& path, bool fresh, int seconds)
    {
        std::vector<std::string> argv = {"/usr/bin/wrk", "-t4", "-c32", "-d" + std::to_string(seconds) + "s", "-H",
            "Host: bench.test"};
        if (fresh) {
            argv.push_back("-H");
            argv.push_back("Connection: close");
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(web.plainPort) + path);
        // A turn with failed answers measures nothing. When the whole suite
        // runs beside it, a turn now and then gets a dozen of twenty thousand
        // (the pool of eight PHP workers behind 32 connections on a machine
        // with no CPU to spare); such a turn is run again, said on standard
        // error, and the third is final, with the servers' error logs.
        for (int turn = 1;; ++turn) {
            auto r = run(argv);
            const auto at = r.out.find("Requests/sec:");
            if (r.status == 0 && at != std::string::npos && r.out.find("Non-2xx") == std::string::npos)
                return std::atof(r.out.c_str() + at + 13);
            if (r.status != 0 || at == std::string::npos || turn == 3)
                throw std::runtime_error("wrk: " + r.out + errorLogs());
            std::fprintf(stderr, "%s: failed answers in turn %d, run again:\n%s", path.c_str(), turn, r.out.c_str());
        }
    }

private:
    static void need(const std::string& got, const std::string& want, const char* what)
    {
        if (got != want)
            throw std::runtime_error(std::string(what) + ": " + got);
    }

    // A bare USR2 returns at once while the master re-executes itself, and
    // its old workers then cut what they had in flight with a 503: the
    // agent's own reload waits until the master serves the pools anew.
    void reloadPhpFpm() { need(web.lua("answer(require('phpfpm').reload())"), "true nil", "PHP-FPM's reload"); }

    // The last lines of the web server's and the site's error logs.
    std::string errorLogs()
    {
        std::string out;
        for (const std::string& file :
             {svc.path("/var/log/apache2/error.log"), svc.path("/var/log/apache2/quintovale/" + user + "/error.log"),
              svc.path("/var/log/php/php8.2-fpm.log")}) {
            const std::string text = readFile(file);
            size_t from = text.size();
            for (int lines = 0; from > 0 && lines <= 15; --from)
                if (text[from - 1] == '\n')
                    ++lines;
            out += "\n== " + file + "\n" + text.substr(from);
        }
        return out;
    }

    void stopApache()
    {
        const int pid = std::atoi(readFile(svc.path("/run/apache2/apache2.pid")).c_str());
        if (pid > 0 && ::kill(pid, SIGTERM) == 0)
            RealService::eventually([pid] { return ::kill(pid, 0) != 0; });
    }

    // Both pages answer 200 with their content.
    void served()
    {
        auto get = [this](const std::string& path) {
            return run({"/usr/bin/curl", "-s", "-m", "10", "-H", "Host: bench.test",
                "http://127.0.0.1:" + std::to_string(web.plainPort) + path}).out;
        };
        if (!RealService::eventually([&] {
                return get("/static.html") == std::string(4096, 'x') && get("/").rfind("hello from ", 0) == 0;
            }))
            throw std::runtime_error("the site does not serve: " + get("/static.html").substr(0, 200) + " / " +
                get("/").substr(0, 200));
    }

public:
    RealService svc;
    stockweb::StockWeb web{svc, true};
    std::string user, home;
    bool isShared = false;
};

void BM_WebSpaceServedAsItsOwnUser(benchmark::State& state)
{
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/wrk")) {
        state.SkipWithError("needs root and wrk");
        return;
    }
    // The suite's smoke run only shows that both setups still serve: one
    // round of a second each instead of 80 s of wrk against forking Apache.
    const int rounds = envNumber("QV_BENCH_RUNS", benchsmoke::size(2, 1));
    const int seconds = envNumber("QV_BENCH_SECONDS", benchsmoke::size(5, 1));
    struct Kind {
        const char* name;
        const char* path;
        bool fresh;
        std::vector<double> own, shared;
    };
    std::vector<Kind> kinds = {{"static", "/static.html", false, {}, {}},
        {"static_new_conn", "/static.html", true, {}, {}}, {"php", "/", false, {}, {}},
        {"php_new_conn", "/", true, {}, {}}};
    try {
        Site site;
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                // Each setup goes first every other round.
                for (int step = 0; step < 2; ++step) {
                    const bool own = (round + step) % 2 == 0;
                    if (own)
                        site.ownUser();
                    else
                        site.sharedUser();
                    for (auto& k : kinds)
                        (own ? k.own : k.shared).push_back(site.rate(k.path, k.fresh, seconds));
                }
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (const auto& k : kinds) {
        const double own = percentile(k.own, 0.5), shared = percentile(k.shared, 0.5);
        state.counters[std::string(k.name) + "_own_rps"] = own;
        state.counters[std::string(k.name) + "_shared_rps"] = shared;
        state.counters[std::string(k.name) + "_ratio"] = shared > 0 ? own / shared : 0;
        // The range of the rounds' own ratios: each round measures both
        // setups back to back, so its ratio holds the machine's load of
        // that moment on both sides.
        std::vector<double> ratios;
        for (size_t i = 0; i < k.own.size() && i < k.shared.size(); ++i)
            if (k.shared[i] > 0)
                ratios.push_back(k.own[i] / k.shared[i]);
        if (!ratios.empty()) {
            state.counters[std::string(k.name) + "_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
            state.counters[std::string(k.name) + "_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        }
    }
    benchfigures::labelWithLoad(state);
}
BENCHMARK(BM_WebSpaceServedAsItsOwnUser)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
