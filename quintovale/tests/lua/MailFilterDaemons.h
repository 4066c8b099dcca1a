#pragma once
// The mail server's filters beside the Postfix of a RealService: Debian's
// clamd and clamav-milter, started from the sample configuration their
// packages ship with only the paths and ports moved under the root; spamd
// with its package's options and this tree's qvsam before it; and
// postgrey from the /etc/default/postgrey its package installs, its port
// moved.
// The virus database is the test's own, made with ClamAV's sigtool from a
// marker text: nothing is downloaded. Each daemon runs as a child of the
// RealService, which stops it with the test.

#include "RealService.h"
#include "StockPackage.h"
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mailfilters {

// The text the test's virus signature matches; a mail that carries it is
// the infected one.
inline const char* const kVirusMarker = "QVTEST-INFECTED-5f0c2a9e-not-a-real-virus";

class FilterDaemons {
public:
    explicit FilterDaemons(RealService& svc) : _svc(svc) {}

    // A package's sample file with its "Example" line (which makes ClamAV
    // refuse the file) taken out, and `own` appended: ClamAV takes the last
    // of a repeated key.
    std::string clamavConf(const std::string& package, const std::string& sample, const std::string& own)
    {
        const std::string text = testsupport::readFile(stockpackage::unpacked(package) +
                                                       "/usr/share/doc/" + package + "/examples/" + sample);
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line != "Example")
                out += line + "\n";
            at = end + 1;
        }
        return out + own;
    }

    // clamd on a UNIX socket under the root with a database of one body
    // signature of kVirusMarker, ready once the socket answers.
    void startClamd()
    {
        namespace fs = std::filesystem;
        for (const char* d : {"/etc/clamav", "/run/clamav", "/var/lib/clamav", "/tmp/clamav"})
            fs::create_directories(_svc.path(d));
        const std::string markerFile = _svc.path("/tmp/clamav/marker");
        std::ofstream(markerFile, std::ios::trunc) << kVirusMarker;
        auto hex = testsupport::run({"/bin/sh", "-c", "/usr/bin/sigtool --hex-dump < \"$1\"", "sh", markerFile});
        if (hex.status != 0 || hex.out.empty())
            throw std::runtime_error("sigtool --hex-dump: " + hex.out);
        const std::string sig = hex.out.substr(0, hex.out.find_first_of("\r\n"));
        std::ofstream(_svc.path("/var/lib/clamav/qvtest.ndb"), std::ios::trunc)
            << "QVTest.Marker:0:*:" << sig << "\n";
        _clamdSocket = _svc.path("/run/clamav/clamd.ctl");
        std::ofstream(_svc.path("/etc/clamav/clamd.conf"), std::ios::trunc)
            << clamavConf("clamav-daemon", "clamd.conf.sample",
                   "LocalSocket " + _clamdSocket + "\nDatabaseDirectory " + _svc.path("/var/lib/clamav") +
                       "\nTemporaryDirectory " + _svc.path("/tmp/clamav") + "\nPidFile " +
                       _svc.path("/run/clamav/clamd.pid") + "\nForeground yes\nScanMail yes\n");
        _svc.startProgram({"/usr/sbin/clamd", "--config-file=" + _svc.path("/etc/clamav/clamd.conf")},
            [this] { return RealService::listensUnix(_clamdSocket); });
    }

    // clamav-milter on a free loopback port, asking the clamd of
    // startClamd and refusing what it finds infected (`onInfected`, the
    // administrator's choice the Lua scripts check for).
    void startClamavMilter(const std::string& onInfected = "Reject")
    {
        _milterPort = testsupport::freePort();
        std::ofstream(_svc.path("/etc/clamav/clamav-milter.conf"), std::ios::trunc)
            << clamavConf("clamav-milter", "clamav-milter.conf.sample",
                   "MilterSocket inet:" + std::to_string(_milterPort) + "@127.0.0.1\nClamdSocket unix:" +
                       _svc.path("/run/clamav/clamd.ctl") + "\nOnInfected " + onInfected +
                       "\nPidFile " + _svc.path("/run/clamav/clamav-milter.pid") +
                       "\nTemporaryDirectory " + _svc.path("/tmp/clamav") + "\nForeground yes\n");
        _svc.startProgram({"/usr/sbin/clamav-milter", "-c", _svc.path("/etc/clamav/clamav-milter.conf")},
            [this] { return RealService::listens(_milterPort); });
    }

    // Only the milter's configuration, naming a port nothing listens on:
    // a ClamAV that is installed and configured but not running.
    void clamavConfiguredNotRunning()
    {
        std::filesystem::create_directories(_svc.path("/etc/clamav"));
        std::ofstream(_svc.path("/etc/clamav/clamav-milter.conf"), std::ios::trunc)
            << clamavConf("clamav-milter", "clamav-milter.conf.sample",
                   "MilterSocket inet:" + std::to_string(testsupport::freePort()) +
                       "@127.0.0.1\nOnInfected Reject\n");
    }

    // The package's /etc/default/postgrey (installed from its
    // postgrey-default) under the root with its --inet
    // moved to a free loopback port (and `extra` options); postgrey runs
    // with those options and its database under the root, as its unit
    // starts it. With `start` false only the file is written.
    void postgrey(bool start, const std::string& extra = "--delay=1")
    {
        namespace fs = std::filesystem;
        _postgreyPort = testsupport::freePort();
        std::string text = testsupport::readFile(stockpackage::unpacked("postgrey") + "/usr/share/postgrey/postgrey-default");
        const std::string stock = "--inet=10023";
        const size_t at = text.find(stock);
        if (at == std::string::npos)
            throw std::runtime_error("the package's /etc/default/postgrey has no " + stock);
        const std::string opts = "--inet=127.0.0.1:" + std::to_string(_postgreyPort) + " " + extra;
        text.replace(at, stock.size(), opts);
        fs::create_directories(_svc.path("/etc/default"));
        std::ofstream(_svc.path("/etc/default/postgrey"), std::ios::trunc) << text;
        if (!start)
            return;
        const std::string db = _svc.path("/var/lib/postgrey");
        fs::create_directories(db);
        testsupport::run({"/bin/chown", "postgrey", db});
        _svc.startProgram({"/usr/sbin/postgrey", "--inet=127.0.0.1:" + std::to_string(_postgreyPort), extra,
                              "--dbdir=" + db, "--greylist-text=Greylisted for a test"},
            [this] { return RealService::listens(_postgreyPort); }, _svc.path("/var/log/postgrey.log"));
    }

    // spamd on a free loopback port with the options of the package's
    // /etc/default/spamd and the site configuration of the spamassassin
    // package under the root; as Debian's unit runs it, as debian-spamd.
    // The network tests are off (-L): the tests have no DNS to ask, and
    // every mail would wait for their timeouts.
    void startSpamd()
    {
        namespace fs = std::filesystem;
        _spamdPort = testsupport::freePort();
        const std::string site = _svc.path("/etc/spamassassin");
        fs::create_directories(site);
        fs::copy(stockpackage::unpacked("spamassassin") + "/etc/spamassassin", site,
            fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::string text = testsupport::readFile(stockpackage::unpacked("spamd") + "/etc/default/spamd");
        const std::string key = "OPTIONS=\"";
        const size_t at = text.find("\n" + key);
        if (at == std::string::npos)
            throw std::runtime_error("the package's /etc/default/spamd has no OPTIONS");
        const size_t from = at + 1 + key.size(), to = text.find('"', from);
        const std::string stock = text.substr(from, to - from);
        const std::string listen = "--listen=127.0.0.1:" + std::to_string(_spamdPort);
        text.replace(from, to - from, stock + " " + listen);
        fs::create_directories(_svc.path("/etc/default"));
        std::ofstream(_svc.path("/etc/default/spamd"), std::ios::trunc) << text;
        std::vector<std::string> argv = {"/usr/sbin/spamd"};
        std::istringstream words(stock);
        for (std::string w; words >> w;)
            argv.push_back(w);
        for (const std::string& a : {listen, "--siteconfigpath=" + site, std::string("-L"),
                 std::string("--username=debian-spamd"), "--pidfile=" + _svc.path("/run/spamd.pid")})
            argv.push_back(a);
        _svc.startProgram(argv, [this] { return RealService::listens(_spamdPort); }, _svc.path("/var/log/spamd.log"));
    }

    // qvsam (`binary`, this tree's) on the socket the Lua scripts name in
    // Postfix's private directory, asking the spamd of startSpamd.
    void startQvsam(const std::string& binary)
    {
        const std::string socket = _svc.path("/var/spool/postfix/private/qvsam");
        _svc.startProgram({binary, "--socket", "unix:" + socket, "--spamd",
                              "inet:127.0.0.1:" + std::to_string(_spamdPort), "--settings",
                              _svc.path("/etc/postfix/quintovale/spamfilter")},
            [socket] { return RealService::listensUnix(socket); }, _svc.path("/var/log/qvsam.log"));
    }

    int milterPort() const { return _milterPort; }
    int postgreyPort() const { return _postgreyPort; }

private:
    RealService& _svc;
    std::string _clamdSocket;
    int _milterPort = 0;
    int _postgreyPort = 0;
    int _spamdPort = 0;
};

} // namespace mailfilters
