// The panel host's web server through the real programs: its agent reports
// Debian's own Apache and PHP-FPM (not running, mod_ssl not enabled), an
// administrator marks the web server managed through REST with an address
// of the host, and the agent's scripts configure and start the real Apache:
// the default host answers names no web space has with 404, and over TLS
// with the panel's default certificate (asked with curl and openssl
// s_client).

#include "WebRoadFixture.h"

namespace webserverroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(WebRoad, AWebServerMarkedManagedShowsTheDefaultCertificate)
{
    const auto [plain, tls] = stockWebServer();
    startPanel();
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' "
                     "AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
    })) << log();
    json runtimes = api("GET", "/servers/localhost/webruntimes");
    ASSERT_EQ(runtimes["status"], 200) << runtimes.dump();
    EXPECT_EQ(runtimes["body"]["data"][0]["code"], "php82") << runtimes.dump();

    json apache = api("GET", "/servers/localhost/web/apache");
    ASSERT_EQ(apache["status"], 200) << apache.dump();
    EXPECT_EQ(apache["body"]["data"]["managed"], false);
    // What the agent found of the installed Apache.
    EXPECT_FALSE(apache["body"]["data"]["version"].get<std::string>().empty()) << apache.dump();
    std::string address;
    for (const json& ip : apache["body"]["data"]["otherIps"])
        if (ip["version"] == 4 && ip["available"] == true && ip["address"] != "127.0.0.1" && address.empty())
            address = ip["address"].get<std::string>();
    ASSERT_FALSE(address.empty()) << "the host reports no IPv4 address: " << apache.dump();

    json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
    ASSERT_EQ(managed["status"], 204) << managed.dump();
    // The agent's answer confirms the revision it applied.
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT WS_STATUS, WS_CLIENTVERSION=WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'") ==
               "3|1\n";
    })) << query("SELECT WS_STATUS, WS_STATUSMSG FROM WEBSERVERS") << log();

    const std::string plainUrl = "http://nosuch.test:" + std::to_string(plain) + "/";
    auto notFound = testsupport::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "-w", "%{http_code}",
        "--resolve", "nosuch.test:" + std::to_string(plain) + ":" + address, plainUrl});
    EXPECT_EQ(notFound.out, "404");
    auto shown = testsupport::run({"/bin/sh", "-c",
        "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tls) +
            " -servername nosuch.test </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
    EXPECT_NE(shown.out.find("Default SSL Certificate"), std::string::npos) << shown.out;
    // The certificate is the panel's, stored once.
    EXPECT_EQ(query("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_SYSTEM=1"), "1\n");
}

} // namespace

} // namespace webserverroad_test
