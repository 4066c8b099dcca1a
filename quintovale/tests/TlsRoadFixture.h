#pragma once
// The certificate road through the running program (see WebRoadFixture.h):
// Debian's pebble validating over HTTP on the web space's plain port, the
// real certificate module and the provider files where the program looks
// for them, and pebble's root trusted by the programs of the road.
//
// The program looks for provider files and modules at fixed places
// (/etc/quintovale, /usr/lib/quintovale/tls) and trusts only the system's
// roots: the fixture gives the thread that starts every program of the
// road (the test's own) overlays of /etc and /usr/lib and pebble's root,
// so nothing of it reaches the machine, the web spaces' Linux users
// neither. The test program must define CERTWRIGHT_BIN (the module) besides
// what WebRoadFixture.h needs.

#include "WebRoadFixture.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace servicetest {

class TlsRoad : public WebRoad {
protected:
    using json = nlohmann::json;

    // The panel host's Apache, as its agent reports it, marked managed
    // through REST with one IPv4 address of the host.
    void manageTheWebServer()
    {
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' "
                         "AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
        })) << log();
        json apache = api("GET", "/servers/localhost/web/apache");
        ASSERT_EQ(apache["status"], 200) << apache.dump();
        for (const json& ip : apache["body"]["data"]["otherIps"])
            if (ip["version"] == 4 && ip["available"] == true && address.empty())
                address = ip["address"].get<std::string>();
        ASSERT_FALSE(address.empty()) << "the host reports no IPv4 address: " << apache.dump();
        json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT WS_STATUS, WS_CLIENTVERSION=WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'") ==
                   "3|1\n";
        })) << query("SELECT WS_STATUS, WS_STATUSMSG FROM WEBSERVERS") << log();
    }

    // Pebble validating on the web space's plain port, the module where
    // the program looks for it, and pebble trusted.
    void prepare()
    {
        const auto ports = moveWebPorts();
        plainPort = ports.first;
        tlsPort = ports.second;
        svc.startPebble(plainPort, tlsPort);
        svc.overlayInThisThread("/etc");
        svc.overlayInThisThread("/usr/lib");
        svc.trustPebbleInThisThread();
        std::filesystem::create_directories("/usr/lib/quintovale/tls");
        std::filesystem::copy_file(CERTWRIGHT_BIN, "/usr/lib/quintovale/tls/certwright.vevi",
            std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories("/etc/quintovale");
    }
    // A provider file where the program reads them at start.
    static void providerFile(const std::string& name, const std::string& text)
    {
        std::ofstream("/etc/quintovale/" + name) << text;
    }
    // The provider file of the test's pebble.
    std::string pebbleProvider() const
    {
        return json{{"module", "vevi"},
                    {"providers", {{{"name", "pebble"}, {"description", "Test authority"}, {"logo", "pebble.svg"},
                                    {"priority", 10}, {"freeDV", true}, {"website", "https://ca.site.test/"},
                                    {"configuration", {{"directory", svc.pebble().directory}}}}}}}
            .dump();
    }

    // Pebble's provider file with the one free DV product its accounts offer.
    std::string orderingProvider() const
    {
        json provider = json::parse(pebbleProvider());
        provider["providers"][0]["configuration"]["products"] =
            json::array({{{"id", "dv"}, {"name", "Domain validated"}, {"type", "tls"}, {"validation", "DV"},
                          {"free", true}, {"san", 10}, {"sanWww", true}, {"keyDefault", "ec-prime256v1"}}});
        return provider.dump();
    }

    // The panel started, asking an authority that is not ready yet again
    // after a second: a setting read as the panel starts, hence the second
    // start.
    void startPanelRetryingOrdersEverySecond()
    {
        startPanel();
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('tls.job.retry', '1')");
        stop();
        start();
    }

    // A contract with web space, its web server managed, all started from
    // this thread.
    void startSite()
    {
        prepare();
        providerFile("tls-pebble.json", pebbleProvider());
        svc.stockPhpFpm();
        svc.stockApache(plainPort, tlsPort);
        startPanel();
        manageTheWebServer();
        svc.pebble().resolveTo(address);
        customer = makeCustomer("T410");
        contract = uniqueName("tl");
        json made = makeWebContract(customer, contract, 100, {{"tls", true}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
    }

    // The certificate Apache offers for the name: openssl's subject and
    // issuer lines, empty when the handshake fails.
    std::string offered(const std::string& name)
    {
        return testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tlsPort) + " -servername " + name +
                " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject -issuer"}).out;
    }

    std::string address;
    int plainPort = 0;
    int tlsPort = 0;
    std::string customer;
    std::string contract;
};

} // namespace servicetest
