#pragma once
// The mail server's filters beside the Postfix of a RealService: Debian's
// clamd and clamav-milter, started from the sample configuration their
// packages ship with only the paths and ports moved under the root, and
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

    int milterPort() const { return _milterPort; }
    int postgreyPort() const { return _postgreyPort; }

private:
    RealService& _svc;
    std::string _clamdSocket;
    int _milterPort = 0;
    int _postgreyPort = 0;
};

} // namespace mailfilters
