// A certificate of a web space served by a real Apache through the panel
// host's own agent, and its removal with the contract: the panel sends the
// agent "QV.web.deleteTls", the agent's Lua scripts take the files out of
// Apache, and the agent's answer removes the row, after which the contract
// itself goes. openssl s_client shows what Apache serves at each step.

#include "WebRoadFixture.h"

#include "common/Crypt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tlscertroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class TlsCertRoad : public WebRoad {
protected:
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
        ASSERT_FALSE(address.empty()) << apache.dump();
        json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT WS_STATUS, WS_CLIENTVERSION=WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'") ==
                   "3|1\n";
        })) << log();
    }

    std::string address;
};

} // namespace

TEST_F(TlsCertRoad, ACertificateLeavesApacheWithItsContract)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const auto [plain, tls] = moveWebPorts();
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string name = uniqueName("tc");
    json made = makeOwnWebContract(name, {{"tls", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();

    auto made_cert = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "road.key", "-out", tmp / "road.crt", "-days", "2",
        "-subj", "/CN=www.road-tls.test"});
    ASSERT_EQ(made_cert.status, 0) << made_cert.out;
    // Stored as an upload stores it (there is no certificate route in this
    // build): key encrypted, its file name, issued.
    const std::string fileName = "0123456789abcdef0123456789abcdef";
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        const std::string key = Crypt::encrypt(testsupport::readFile(tmp / "road.key"));
        const std::string crt = testsupport::readFile(tmp / "road.crt");
        auto st = c->prepare(
            "INSERT INTO SSLCERTS (SSL_NAME, SSL_CRT, SSL_KEY, SSL_FILENAME, SSL_STATUS, SSL_OWNERID) VALUES "
            "('road', :1, :2, :3, 2, 1)");
        st->bindString(crt.c_str());
        st->bindString(key.c_str());
        st->bindString(fileName.c_str());
        st->execute();
    }
    std::string certId = query("SELECT SSL_ID FROM SSLCERTS WHERE SSL_NAME='road'");
    certId.erase(certId.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(certId.empty());

    json zone = api("POST", "/domains",
                    {{"account", name},
                     {"domain", "road-tls.test"},
                     {"www", true},
                     {"web",
                      {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"},
                       {"tlsCertificate", std::stoull(certId)}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    auto subject = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tls) +
                " -servername www.road-tls.test </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"}).out;
    };
    ASSERT_TRUE(RealService::eventually([&] { return subject().find("CN = www.road-tls.test") != std::string::npos; }))
        << subject() << "\n" << log();
    const std::string crtFile = svc.path("/etc/apache2/quintovale/ssl/" + fileName + ".crt");
    struct stat st {};
    ASSERT_EQ(::stat(crtFile.c_str(), &st), 0) << crtFile;

    json removed = api("DELETE", "/accounts/" + name + "?confirm=true");
    ASSERT_TRUE(removed["status"] == 200 || removed["status"] == 204) << removed.dump() << log();
    // The agent's answer removes the row, and then the contract goes too.
    ASSERT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_NAME='road'") == "0\n"; }, 60))
        << query("SELECT SSL_ID, SSL_STATUS FROM SSLCERTS") << log();
    EXPECT_NE(log().find("QV.web.deleteTls"), std::string::npos) << log();
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'") == "0\n";
    }, 60)) << log();
    EXPECT_NE(::stat(crtFile.c_str(), &st), 0) << crtFile;
    EXPECT_NE(::stat(svc.path("/etc/apache2/quintovale/ssl/" + fileName + ".key").c_str(), &st), 0);
    EXPECT_TRUE(RealService::eventually([&] { return subject().find("www.road-tls.test") == std::string::npos; }))
        << subject();
}

} // namespace tlscertroad_test
