// Upload throughput of an FTP account: a 100 MB file of random bytes sent
// with curl -T to ProFTPD as the agent's Lua scripts configure it
// (QV.ftp.configure, the account through QV.ftp.add, run by qvlua under a
// private root), against the same upload to a second ProFTPD whose
// configuration file is written here by hand: a minimal virtual-user setup
// with the same passive port range size, the same user, the same TLS or
// none. Runs alternate between the two servers, each going first every
// other run, so that a change in the machine's load falls on both; the
// disk is synced before each. Reported: MB/s of each (the data's time,
// over all runs, median and best), the ratio scripts/hand, and the time
// to the first byte sent (connection and login), plain and with TLS
// required. Run as root (the account's web space is a system user); the
// load average is printed beside. With TMPDIR=/dev/shm the files stay off
// the disk.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "RealService.h"
#include "TestUser.h"

#include <benchmark/benchmark.h>

#include <pwd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;
using benchfigures::percentile;
using testsupport::readFile;
using testsupport::run;

// 100 MB a file (the smoke run: 1 MB).
const long kBytes = benchsmoke::size(100L * 1000 * 1000, 1000L * 1000);
const char* const kPassword = "Bench ftp: 1";

// QV_BENCH_RUNS sets another number of uploads per server.
int runCount()
{
    const char* n = std::getenv("QV_BENCH_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : benchsmoke::size(5, 1);
}

class Upload {
public:
    explicit Upload(bool tls) : _tls(tls)
    {
        user = "qvfb" + std::to_string(::getpid() % 100000) + (tls ? "t" : "p");
        home = scripts.path("/var/www/" + user);
        login = user + "up";
        _gone.root = scripts.root();
        need(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home);
        need(lua("answer(QV.ftp.add({ cmd = 'create', name = " + luaText(login) + ", user = " + luaText(user) +
                 ", group = " + luaText(user) + ", path = " + luaText(home + "/htdocs/upload") +
                 ", password = " + luaText(kPassword) + " }))"),
            "true nil");
        if (tls)
            certificate();
        auto [from, to] = scripts.ftpPassivePorts();
        std::string req = "{ server = 'proftpd', revision = 1, maxconn = 20, maxipconn = 10, pasvfrom = " +
            std::to_string(from) + ", pasvto = " + std::to_string(to);
        if (tls)
            req += ", ssl = true, sslonly = true, sslreuse = true, ssl_key = " + luaText(readFile(_key)) +
                ", ssl_crt = " + luaText(readFile(_crt)) + ", ssl_ca = ''";
        need(lua("answer(QV.ftp.configure(" + req + " }))"), "true nil");
        scripts.startProftpd();
        handConfig();
        hand.startProftpd();

        _file = scripts.path("/upload.bin");
        run({"/bin/sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/urandom > " + _file});
    }

    // Seconds of one upload's data to the server on `port`, from curl's
    // first byte sent to its exit; what came before (connection, greeting,
    // login, the passive data connection) goes to `loginMs`. The stored
    // file must have every byte.
    double once(int port, const std::string& stored, std::vector<double>& loginMs)
    {
        std::filesystem::remove(stored);
        // The previous upload's 100 MB go to the disk before the clock
        // starts, not during the next upload.
        benchsmoke::settleDisk();
        // QV_BENCH_PAUSE_MS lets the machine settle that long before each.
        if (const char* pause = std::getenv("QV_BENCH_PAUSE_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "300", "--user",
            login + ":" + kPassword, "-w", "\n%{time_pretransfer}\n", "-T", _file,
            "ftp://127.0.0.1:" + std::to_string(port) + "/upload.bin"};
        if (_tls) {
            argv.push_back("--ssl-reqd");
            argv.push_back("--cacert");
            argv.push_back(_crt);
        }
        const auto t0 = Clock::now();
        auto r = run(argv);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::error_code ec;
        const auto size = std::filesystem::file_size(stored, ec);
        if (r.status != 0 || ec || static_cast<long>(size) != kBytes)
            throw std::runtime_error("upload to port " + std::to_string(port) + " failed (" +
                std::to_string(r.status) + "): " + r.out);
        const double before = std::atof(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).c_str());
        loginMs.push_back(1000 * before);
        return s - before;
    }

    void measure(benchmark::State& state)
    {
        std::vector<double> mine, theirs, myLogins, theirLogins;
        const std::string stored = home + "/htdocs/upload/upload.bin";
        const std::string handStored = _handHome + "/upload.bin";
        // Each server goes first every other run.
        for (int i = 0; i < runCount(); ++i) {
            if (i % 2 == 0)
                mine.push_back(kBytes / 1e6 / once(scripts.ftpPort(), stored, myLogins));
            theirs.push_back(kBytes / 1e6 / once(hand.ftpPort(), handStored, theirLogins));
            if (i % 2 == 1)
                mine.push_back(kBytes / 1e6 / once(scripts.ftpPort(), stored, myLogins));
        }
        std::filesystem::remove(stored);
        std::filesystem::remove(handStored);
        // Bytes over seconds of all runs: a slow run weighs by its time.
        auto overall = [](const std::vector<double>& mbps) {
            double seconds = 0;
            for (double v : mbps)
                seconds += kBytes / 1e6 / v;
            return seconds > 0 ? static_cast<double>(mbps.size()) * kBytes / 1e6 / seconds : 0;
        };
        const double mt = overall(mine), ht = overall(theirs);
        state.counters["scripts_MBps_all"] = mt;
        state.counters["hand_MBps_all"] = ht;
        state.counters["ratio_all"] = ht > 0 ? mt / ht : 0;
        const double m = percentile(mine, 0.5), h = percentile(theirs, 0.5);
        const double mb = percentile(mine, 1.0), hb = percentile(theirs, 1.0);
        state.counters["scripts_MBps_p50"] = m;
        state.counters["hand_MBps_p50"] = h;
        state.counters["ratio_p50"] = h > 0 ? m / h : 0;
        state.counters["scripts_login_ms_p50"] = percentile(myLogins, 0.5);
        state.counters["hand_login_ms_p50"] = percentile(theirLogins, 0.5);
        state.counters["scripts_MBps_best"] = mb;
        state.counters["hand_MBps_best"] = hb;
        state.counters["ratio_best"] = hb > 0 ? mb / hb : 0;
        std::cerr << (_tls ? "TLS" : "plain") << " MB/s scripts:";
        for (double v : mine)
            std::cerr << " " << v;
        std::cerr << " | hand:";
        for (double v : theirs)
            std::cerr << " " << v;
        std::cerr << "\n";
        benchfigures::labelWithLoad(state);
    }

private:
    static void need(const std::string& got, const std::string& want)
    {
        if (got != want)
            throw std::runtime_error("expected \"" + want + "\", got \"" + got + "\"");
    }

    std::string lua(const std::string& body)
    {
        const std::string script = scripts.path("/bench.lua");
        std::ofstream(script) << "QV.quintovale.root = " << luaText(scripts.root()) << "\n"
                              << scripts.proftpdLua() << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << "local function answer(ok, msg) print('RESULT ' .. tostring(ok) .. ' ' .. "
                                 "tostring(msg):gsub('\\n', ' ')) end\n"
                              << body << "\n";
        auto r = testsupport::run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
        auto at = r.out.rfind("RESULT ");
        if (at == std::string::npos)
            return "no result: " + r.out;
        return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    }

    // A self-signed EC certificate for 127.0.0.1, which curl trusts as
    // its own CA.
    void certificate()
    {
        _key = scripts.path("/bench.key");
        _crt = scripts.path("/bench.crt");
        auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", _key, "-out", _crt, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1"});
        if (r.status != 0)
            throw std::runtime_error("openssl: " + r.out);
    }

    // What an administrator writes for one virtual account of an existing
    // system user, chrooted to its directory.
    void handConfig()
    {
        passwd* pw = ::getpwnam(user.c_str());
        if (!pw)
            throw std::runtime_error("no user " + user);
        hand.prepareProftpd();
        _handHome = hand.path("/srv/ftp/" + login);
        std::filesystem::create_directories(_handHome);
        ::chmod(hand.path("/srv").c_str(), 0755);
        ::chmod(hand.path("/srv/ftp").c_str(), 0755);
        ::chown(_handHome.c_str(), pw->pw_uid, pw->pw_gid);
        auto hash = run({"/usr/bin/openssl", "passwd", "-6", "-stdin"}, kPassword);
        std::string h = hash.out.substr(0, hash.out.find('\n'));
        const std::string users = hand.path("/etc/proftpd/ftpd.passwd");
        std::ofstream(users) << login << ":" << h << ":" << pw->pw_uid << ":" << pw->pw_gid << "::" << _handHome
                             << ":/bin/false\n";
        ::chmod(users.c_str(), 0600);
        std::filesystem::create_directories(hand.path("/var/log/proftpd"));
        std::filesystem::create_directories(hand.path("/run/proftpd"));
        auto [from, to] = hand.ftpPassivePorts();
        const std::string prefix = RealService::proftpdPrefix();
        std::ofstream c(hand.path("/etc/proftpd/proftpd.conf"));
        c << "ModulePath " << prefix << "/usr/lib/proftpd\n"
          << (_tls ? "LoadModule mod_tls.c\n" : "")
          << "ServerType standalone\nDefaultServer on\nUseIPv6 on\nUseReverseDNS off\n"
          << "Port " << hand.ftpPort() << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\n"
          << "User " << (::getpwnam("proftpd") ? "proftpd" : "nobody") << "\nGroup nogroup\n"
          << "AllowOverwrite on\n"
          << "PidFile " << hand.path("/run/proftpd/proftpd.pid") << "\n"
          << "ScoreboardFile " << hand.path("/run/proftpd.scoreboard") << "\n"
          << "SystemLog " << hand.path("/var/log/proftpd/proftpd.log") << "\n"
          << "WtmpLog off\n"
          // As in Debian's own file: without them each login waits for an
          // ident answer and for a delay table it cannot open.
          << "<IfModule mod_ident.c>\n  IdentLookups off\n</IfModule>\n"
          << "<IfModule mod_delay.c>\n  DelayTable " << hand.path("/run/proftpd.delay") << "\n</IfModule>\n"
          << "AuthOrder mod_auth_file.c\nAuthUserFile " << users << "\n"
          << "RequireValidShell off\nDefaultRoot ~\n"
          << "PassivePorts " << from << " " << to << "\n";
        if (_tls)
            c << "TLSEngine on\nTLSProtocol TLSv1.2 TLSv1.3\n"
              << "TLSECCertificateFile " << _crt << "\nTLSECCertificateKeyFile " << _key << "\n"
              << "TLSRequired on\nTLSVerifyClient off\n";
        // QV_BENCH_HAND_EXTRA adds lines of one's own, to find which of the
        // scripts' lines costs what.
        if (const char* extra = std::getenv("QV_BENCH_HAND_EXTRA"))
            c << extra << "\n";
    }

    bool _tls;
    // The web space's system user goes however the run ends, also when a
    // step of the constructor throws after the scripts made it; declared
    // before the services, it goes after them, once nothing runs as it.
    struct UsersGone {
        std::string root;
        ~UsersGone() { removeUsersHomedUnder(root); }
    } _gone;
    RealService scripts, hand;
    std::string user, home, login;
    std::string _file, _key, _crt, _handHome;
};

// A failure thrown mid-run is the benchmark's error, and the upload's
// servers and user are taken down: left to terminate(), they would stay.
void measureUpload(benchmark::State& state, bool tls)
{
    try {
        for (auto _ : state) {
            Upload upload(tls);
            upload.measure(state);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_FtpUpload(benchmark::State& state)
{
    measureUpload(state, false);
}
BENCHMARK(BM_FtpUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpUploadTls(benchmark::State& state)
{
    measureUpload(state, true);
}
BENCHMARK(BM_FtpUploadTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
