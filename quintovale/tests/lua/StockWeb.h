#pragma once
// The web server as a stock Debian host has it before the agent manages
// it, for the tests that run the system's Lua scripts through qvlua as the
// agent's workers do: Debian's own Apache configuration (and, when asked,
// PHP-FPM's) relocated under a RealService's root, neither running, the
// modules Debian leaves off still off, and a default certificate for the
// TLS listener made with openssl. What switching the web server's
// management on sends (QV.web.configure) is then the agent's to do:
// enabling the modules its files use and starting Apache. The fixture only
// moves paths and ports.

#include "ModuleScript.h"
#include "RealService.h"
#include "TestSupport.h"

#include <stdexcept>
#include <string>

namespace stockweb {

class StockWeb {
public:
    // Prepares the copies under svc's root on two free loopback ports.
    explicit StockWeb(RealService& svc, bool php = false) : _svc(svc)
    {
        plainPort = testsupport::freePort();
        tlsPort = testsupport::freePort();
        if (php)
            svc.stockPhpFpm();
        svc.stockApache(plainPort, tlsPort);
        auto r = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-keyout", svc.path("/test.key"), "-out", svc.path("/test.crt"),
            "-days", "2", "-subj", "/CN=Default SSL Certificate"});
        if (r.status != 0)
            throw std::runtime_error("openssl req: " + r.out);
        cert = testsupport::readFile(svc.path("/test.crt"));
        key = testsupport::readFile(svc.path("/test.key"));
    }

    // The scripts' settings: the root, and 80 and 443 moved to the ports.
    std::string settings() const
    {
        return "QV.quintovale.root = " + luaText(_svc.root()) + "\nQV.quintovale.ports = { [80] = " +
            std::to_string(plainPort) + ", [443] = " + std::to_string(tlsPort) + " }\n";
    }

    // Runs `body` (Lua) after the main script with these settings; the
    // "RESULT" line its answer(ok, msg) prints.
    std::string lua(const std::string& body) const
    {
        return moduletest::runModuleScript(_svc.path("/test.lua"), settings(), body);
    }

    // QV.web.configure with the listeners (Lua lists of "address:port") and
    // the default certificate given; the answer as "<ok> <text>".
    std::string configure(const std::string& interfaces, const std::string& sslInterfaces, const std::string& crt,
        const std::string& k, int revision = 1) const
    {
        return lua("answer(QV.web.configure({ server = 'apache', revision = " + std::to_string(revision) +
            ", interfaces = " + interfaces + ", ssl_interfaces = " + sslInterfaces +
            ", ssl_notls1 = true, ssl_sni = { interfaces = " + sslInterfaces + ", cert = " + luaText(crt) +
            ", key = " + luaText(k) + " } }))");
    }

    // The change a provider's switching management on sends: a plain and
    // a TLS listener on loopback with the default certificate.
    std::string configure() const
    {
        return configure("{ '127.0.0.1:80' }", "{ '127.0.0.1:443' }", cert, key);
    }

    int plainPort = 0, tlsPort = 0;
    std::string cert, key;

private:
    RealService& _svc;
};

} // namespace stockweb
