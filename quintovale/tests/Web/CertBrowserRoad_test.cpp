// Certificates worked on in Chromium alone, against the real programs: the
// service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's Apache and PHP-FPM started there by
// the agent, and Debian's pebble as the certificate authority with the real
// certificate module. The test makes the administrator's contract with its
// site through REST; in the browser the administrator then registers a TLS
// account at pebble, orders a certificate for the site's host (shown pending
// while the agent is held, then issued, with the host it is served for; its
// automatic renewal switched off), sees an order pebble refuses by its
// policy end with pebble's own text, uploads a certificate with its key made
// by openssl, replaces it with a renewed one and removes it after the
// confirmation. Last, a new host of the site is made in the web space with
// the TLS product chosen by its name, and its page follows its certificate
// from the order to the issue, in English and, on a phone, in German.
// Apache serving the issued certificates is checked here with openssl
// s_client.

#include "Web/BrowserRoad.h"
#include "TlsRoadFixture.h"

#include <unistd.h>

namespace certbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class CertBrowserRoad : public browserroad::BrowserRoad<TlsRoad> {
protected:
    // The administrator's password.
    static inline const std::string kPassword = "Road!Certs42";

    std::string one(const std::string& statement)
    {
        std::string out = query(statement);
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // A self-signed certificate for the name, valid for `days`, with its
    // key, as openssl makes them: {certificate, key} in PEM.
    std::pair<std::string, std::string> selfSigned(const std::string& name, int days)
    {
        const std::string stem = tmp / ("self-" + name + "-" + std::to_string(days));
        auto r = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", stem + ".key", "-out",
                                   stem + ".crt", "-days", std::to_string(days), "-subj", "/CN=" + name,
                                   "-addext", "subjectAltName=DNS:" + name});
        EXPECT_EQ(r.status, 0) << r.out;
        return {testsupport::readFile(stem + ".crt"), testsupport::readFile(stem + ".key")};
    }
};

TEST_F(CertBrowserRoad, ACertificateIsOrderedRefusedUploadedAndRemovedInTheBrowser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    if (const std::string why = browserroad::missing({"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv"});
        !why.empty())
        GTEST_SKIP() << why;

    const std::string host = "shop.test";
    const std::string refused = "refused.test";
    // Pebble's own policy refuses this name: its refusal is the
    // authority's answer the page must show.
    svc.pebbleRefuses = {refused};
    prepare();
    providerFile("tls-pebble.json", orderingProvider());
    svc.stockPhpFpm();
    svc.stockApache(plainPort, tlsPort);
    extraConfig += "resource_path = " QV_RES_DIR "\n";
    startPanelRetryingOrdersEverySecond();
    manageTheWebServer();
    svc.pebble().resolveTo(address);
    setPassword(kPassword);
    ASSERT_FALSE(HasFailure()) << log();

    const std::string name = uniqueName("cb");
    json made = makeOwnWebContract(name, {{"tls", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    // The site, and a second one of the contract whose name pebble refuses
    // (the panel orders only names its customer hosts).
    for (const std::string& domain : {host, refused}) {
        json zone = api("POST", "/domains", {{"account", name}, {"domain", domain},
                                             {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    }

    const auto [uploaded, uploadedKey] = selfSigned("upload.test", 30);
    const auto [renewed, renewedKey] = selfSigned("upload.test", 90);
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/cert-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"host", host},
                        {"contract", name},
                        {"newHost", "blog"},
                        {"productName", "Domain validated"},
                        {"refused", refused},
                        {"upload", {{"name", "upload.test"}, {"cert", uploaded}, {"key", uploadedKey}}},
                        {"renewal", {{"cert", renewed}, {"key", renewedKey}}},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const auto browser = script("cert_road.py", settings);

    auto road = browser("account");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    ASSERT_EQ(one("SELECT COUNT(*) FROM SSLPRODUCTS"), "1") << query("SELECT * FROM SSLACCOUNTS") << log();

    // The agent is held (its connection stays, it answers nothing) while
    // the order waits for its challenge file: the page shows the order
    // pending, not issued and not failed.
    const int agent = logPid("QVCP authentication successful");
    ASSERT_GT(agent, 0) << log();
    {
        const browserroad::Held held(agent);
        ASSERT_TRUE(held.held()) << agent;
        road = browser("order");
        ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
        EXPECT_EQ(one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_CRT IS NOT NULL AND SSL_NAME='" + host + "'"), "0")
            << "issued while the agent was held";
    }
    road = browser("issued");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG")
                              << log();

    EXPECT_EQ(one("SELECT SSL_AUTORENEW FROM SSLCERTS WHERE SSL_NAME='" + host + "'"), "0") << "switched off";
    // Apache serves what the page showed as issued: pebble's issuer, the
    // host's name.
    const std::string issued = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_NAME='" + host + "'");
    ASSERT_FALSE(issued.empty()) << query("SELECT SSL_ID, SSL_NAME, SSL_STATUS FROM SSLCERTS");
    std::string issuer = testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-issuer"}, issued).out;
    issuer.erase(issuer.find_last_not_of("\r\n") + 1);
    ASSERT_NE(issuer.find("Pebble"), std::string::npos) << issuer;
    std::string shown;
    EXPECT_TRUE(RealService::eventually([&] {
        shown = testsupport::run({"/bin/sh", "-c",
                                  "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tlsPort) +
                                      " -servername " + host +
                                      " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -issuer -ext subjectAltName"})
                    .out;
        return shown.find(issuer) != std::string::npos && shown.find("DNS:" + host) != std::string::npos;
    })) << shown << "\n" << issuer << "\n" << log();

    road = browser("refused");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << query("SELECT SSL_ID, SSL_NAME, SSL_ORDERSTATUS, SSL_ORDERMSG FROM SSLCERTS")
                              << log();
    EXPECT_EQ(one("SELECT SSL_ORDERSTATUS FROM SSLCERTS WHERE SSL_NAME='" + refused + "'"), "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_CRT IS NOT NULL AND SSL_NAME='" + refused + "'"), "0");

    road = browser("upload");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // Replaced, then removed: nothing of the uploaded certificate is left to
    // list (a removal marks the row, or drops it).
    EXPECT_EQ(one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_NAME='upload.test' AND SSL_STATUS <> 4"), "0")
        << query("SELECT SSL_ID, SSL_NAME, SSL_STATUS FROM SSLCERTS");

    road = browser("host");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG")
                              << log();
    // The page's "issued" is the host's own certificate, ordered for its
    // name alone and served by Apache.
    const std::string blog = "blog." + host;
    const std::string ordered = one("SELECT SD_SSL_CERTID FROM SUBDOMAINS WHERE SD_HOST='blog'");
    ASSERT_FALSE(ordered.empty()) << query("SELECT SD_HOST, SD_SSL_CERTID FROM SUBDOMAINS");
    EXPECT_EQ(query("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + ordered), blog + "\n");
    EXPECT_EQ(one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + ordered), "2");
    EXPECT_TRUE(RealService::eventually([&] {
        shown = testsupport::run({"/bin/sh", "-c",
                                  "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tlsPort) +
                                      " -servername " + blog +
                                      " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -issuer -ext subjectAltName"})
                    .out;
        return shown.find("Pebble") != std::string::npos && shown.find("DNS:" + blog) != std::string::npos;
    })) << shown << "\n" << log();

    for (const char* shot : {"road-cert-account.png", "road-cert-order.png", "road-cert-pending.png",
                             "road-cert-issued.png", "road-cert-detail.png", "road-cert-refused.png",
                             "road-cert-upload.png", "road-cert-replaced.png", "road-cert-remove.png",
                             "road-host-tls-new.png", "road-host-tls-state.png", "road-host-tls-phone-de.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace certbrowserroad_test
