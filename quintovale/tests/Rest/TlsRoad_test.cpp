// Certificates through the running program: provider files registered at
// start with the real certificate module against Debian's pebble, the REST
// resource storing certificates, the panel host's own agent handing them to
// a real Apache, Postfix, Dovecot and ProFTPD (configured by the system's
// Lua scripts under the private root), and openssl s_client asking each
// daemon for the certificate it presents.

#include "TlsRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tlsroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(TlsRoad, ProviderFilesAreRegisteredWithTheModuleAtStartAndBrokenOnesSkipped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the overlays need root";
    prepare();
    providerFile("tls-pebble.json", pebbleProvider());
    providerFile("tls-broken.json", "{\"module\": \"vevi\", \"providers\": [ {\"name\": ");
    // A module name that would leave the module directory.
    providerFile("tls-escape.json", json{{"module", "../../../bin/sh"},
                                         {"providers", {{{"name", "escape"}, {"description", "x"}, {"logo", "x.svg"},
                                                         {"website", "https://x.test/"}, {"priority", 1}}}}}
                                        .dump());
    startPanel();
    // The module read pebble's directory: its terms of service are what a
    // new account must agree to.
    EXPECT_EQ(query("SELECT SP_NAME, SP_CONFIG_TS IS NOT NULL FROM SSLPROVIDERS"), "pebble|1\n") << log();
    EXPECT_NE(query("SELECT SP_CFG_NEWACCOUNT FROM SSLPROVIDERS").find("tos"), std::string::npos) << log();
    json providers = api("GET", "/tls/providers");
    ASSERT_EQ(providers["status"], 200) << providers.dump();
    ASSERT_EQ(providers["body"]["data"].size(), 1u) << providers.dump();
    EXPECT_EQ(providers["body"]["data"][0]["name"], "pebble");
    // The configuration stays in the panel.
    EXPECT_EQ(providers.dump().find(svc.pebble().directory), std::string::npos) << providers.dump();
    EXPECT_NE(log().find("tls-broken.json: not a JSON document"), std::string::npos) << log();
    EXPECT_NE(log().find("Invalid TLS module name"), std::string::npos) << log();
}

TEST_F(TlsRoad, ATlsAccountIsRegisteredAtPebbleThroughRest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the overlays need root";
    prepare();
    providerFile("tls-pebble.json", pebbleProvider());
    startPanel();
    // Input the provider does not take is refused before the module runs.
    json bad = api("POST", "/tls/accounts", {{"provider", "pebble"}, {"params", {{"contact", "not a list"}}}});
    EXPECT_EQ(bad["status"], 400) << bad.dump();
    EXPECT_EQ(query("SELECT COUNT(*) FROM SSLACCOUNTS"), "0\n");

    json made = api("POST", "/tls/accounts",
                    {{"provider", "pebble"},
                     {"comment", "road"},
                     {"params", {{"termsOfServiceAgreed", true}, {"contact", {"ops@site.test"}}}}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string location = made.value("location", "");
    ASSERT_NE(location.find("/api/v1/tls/accounts/"), std::string::npos) << made.dump();
    // Pebble made it.
    EXPECT_NE(testsupport::readFile(svc.path("/etc/pebble-test/pebble.log")).find("There are now 1 accounts in memory"),
              std::string::npos)
        << testsupport::readFile(svc.path("/etc/pebble-test/pebble.log"));
    json listed = api("GET", "/tls/accounts");
    ASSERT_EQ(listed["status"], 200) << listed.dump();
    ASSERT_EQ(listed["body"]["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["body"]["data"][0]["comment"], "road") << listed.dump();
    // The account's key at the authority stays in the panel.
    EXPECT_EQ(listed.dump().find("accountKey"), std::string::npos) << listed.dump();
    EXPECT_EQ(listed.dump().find("PRIVATE KEY"), std::string::npos) << listed.dump();
}

TEST_F(TlsRoad, AModuleThatWritesSecretsLeavesThemOutOfThePanelsLog)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the overlays need root";
    prepare();
    // A module of its own beside the real one: it answers with an account
    // key and the provider's secrets, and writes a private key to its
    // error output.
    const std::string secret = "Zm9vYmFyU2VjcmV0S2V5TWF0ZXJpYWwxMjM0NTY3ODk";
    std::ofstream("/usr/lib/quintovale/tls/certwright.leaky")
        << "#!/bin/sh\ncat >/dev/null\n"
        << "echo '-----BEGIN PRIVATE KEY-----' >&2\necho '" << secret << "' >&2\necho '-----END PRIVATE KEY-----' >&2\n"
        << "echo '{\"success\": false, \"detail\": \"no\", \"account\": {\"key\": \"" << secret
        << "\"}, \"nested\": [{\"privateKey\": \"" << secret << "\", \"eab-hmac\": \"" << secret << "\"}]}'\n";
    ::chmod("/usr/lib/quintovale/tls/certwright.leaky", 0755);
    providerFile("tls-leaky.json", json{{"module", "leaky"},
                                        {"providers", {{{"name", "leaky"}, {"description", "Leaky authority"},
                                                        {"logo", "leaky.svg"}, {"website", "https://leaky.test/"},
                                                        {"priority", 5}}}}}
                                       .dump());
    startPanel();
    // The module ran (its answer reached the log) and the provider was
    // refused; its secrets did not reach the log.
    EXPECT_TRUE(logLine({"certwright.leaky"})) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM SSLPROVIDERS WHERE SP_CONFIG_TS IS NOT NULL"), "0\n") << log();
    EXPECT_NE(log().find("(redacted)"), std::string::npos) << log();
    EXPECT_EQ(log().find(secret), std::string::npos) << log();
}

TEST_F(TlsRoad, AnUploadedPairIsServedForItsHostFollowsItsRenewalAndGoesWithItsDeletion)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    startSite();
    auto made = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "site.key", "-out", tmp / "site.crt", "-days", "2",
        "-subj", "/CN=www.site.test", "-addext", "subjectAltName=DNS:www.site.test,DNS:site.test", "-addext",
        "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(made.status, 0) << made.out;

    json upload = api("POST", "/tls/certs",
                      {{"cert", testsupport::readFile(tmp / "site.crt")}, {"key", testsupport::readFile(tmp / "site.key")},
                       {"comment", "uploaded"}});
    ASSERT_EQ(upload["status"], 201) << upload.dump() << log();
    const std::string location = upload.value("location", "");
    const std::string certId = location.substr(location.rfind('/') + 1);
    ASSERT_FALSE(certId.empty()) << upload.dump();
    // The zone's web settings name the certificate by its number.
    std::string number = query("SELECT SSL_ID FROM SSLCERTS WHERE SSL_COMMENT='uploaded'");
    number.erase(number.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(number.empty());

    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", contract},
                     {"domain", "site.test"},
                     {"www", true},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"},
                              {"tlsCertificate", std::stoull(number)}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] { return offered("www.site.test").find("CN = www.site.test") != std::string::npos; }))
        << offered("www.site.test") << "\n" << log();

    // A renewed certificate for the same key, uploaded as a change, is
    // rolled out to Apache after the answer.
    auto renewed = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-new", "-key", tmp / "site.key", "-out",
        tmp / "renewed.crt", "-days", "3", "-subj", "/CN=www.site.test", "-addext",
        "subjectAltName=DNS:www.site.test,DNS:site.test", "-addext", "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(renewed.status, 0) << renewed.out;
    auto serialOf = [](const std::string& pemFile) {
        return testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-serial", "-in", pemFile}).out;
    };
    const std::string newSerial = serialOf(tmp / "renewed.crt");
    ASSERT_NE(newSerial, serialOf(tmp / "site.crt"));
    json changed = api("PATCH", "/tls/certs/" + certId, {{"cert", testsupport::readFile(tmp / "renewed.crt")}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    auto servedSerial = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tlsPort) +
                " -servername www.site.test </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -serial"}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return servedSerial() == newSerial; }))
        << servedSerial() << " " << newSerial << "\n" << log();

    json gone = api("DELETE", "/tls/certs/" + certId);
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    // Marked deleted at once: no longer listed.
    EXPECT_EQ(api("GET", "/tls/certs")["body"]["count"], 0) << log();
    // Once the contract's configuration is rebuilt, Apache still answers on
    // its TLS port, with its own certificate for the name.
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string now = offered("www.site.test");
        return now.find("subject=") != std::string::npos && now.find("CN = www.site.test") == std::string::npos;
    })) << offered("www.site.test") << "\n" << log();
    // The agent's answer to the deletion removes the row, and the files
    // are gone from the server.
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_COMMENT='uploaded'") == "0\n"; }))
        << query("SELECT SSL_ID, SSL_STATUS, SSL_FILENAME FROM SSLCERTS") << "\n" << log();
    const std::string tlsDir = svc.path("/etc/apache2/quintovale/ssl");
    const auto deployed = [&] {
        return testsupport::run({"/bin/sh", "-c", "/bin/ls '" + tlsDir + "' | /bin/grep -v '^default'"}).out;
    };
    EXPECT_TRUE(waitFor([&] { return deployed().empty(); })) << deployed();
}

TEST_F(TlsRoad, AnUploadedPairServesSmtpAndImapAndStaysWhileTheServicesUseIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the mail system's daemons run as root";
    svc.startPostfix();
    svc.prepareDovecot();
    setenv("QV_LUA_PORTS", svc.luaPortsEnv().c_str(), 1);
    startPanel();
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM MAILSERVERS, SERVERS WHERE MS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' AND "
                     "MS_FOUND=1") == "1\n";
    })) << log();
    auto made = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "mx.key", "-out", tmp / "mx.crt", "-days", "2", "-subj",
        "/CN=mx.site.test", "-addext", "subjectAltName=DNS:mx.site.test"});
    ASSERT_EQ(made.status, 0) << made.out;
    json upload = api("POST", "/tls/certs",
                      {{"cert", testsupport::readFile(tmp / "mx.crt")}, {"key", testsupport::readFile(tmp / "mx.key")}});
    ASSERT_EQ(upload["status"], 201) << upload.dump() << log();
    const std::string location = upload.value("location", "");
    const std::string certId = location.substr(location.rfind('/') + 1);

    json managed = api("PATCH", "/servers/localhost/mail/smtp",
                       {{"managed", true}, {"hostname", "mx.site.test"}, {"tls", {{"enabled", true}, {"certificate", certId}}}});
    ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
    auto presented = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "echo QUIT | /usr/bin/openssl s_client -starttls smtp -connect 127.0.0.1:" + std::to_string(svc.smtpPort()) +
                " 2>/dev/null | /usr/bin/openssl x509 -noout -subject"}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return presented().find("CN = mx.site.test") != std::string::npos; }))
        << presented() << "\n" << log();

    // The same certificate for IMAP: Dovecot, configured by the agent
    // before it starts, presents it after STARTTLS.
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM POP3IMAPSERVERS, SERVERS WHERE PI_SERVERID=SRV_ID AND "
                     "SRV_HOSTID='localhost' AND PI_FOUND=1") == "1\n";
    })) << log();
    json imap = api("PATCH", "/servers/localhost/mail/imap",
                    {{"managed", true}, {"hostname", "mx.site.test"}, {"tls", {{"enabled", true}, {"certificate", certId}}}});
    ASSERT_EQ(imap["status"], 204) << imap.dump() << log();
    ASSERT_TRUE(RealService::eventually([&] {
        return testsupport::readFile(svc.path("/etc/dovecot/local.conf")).find("ssl_cert") != std::string::npos;
    })) << testsupport::readFile(svc.path("/etc/dovecot/local.conf")) << log();
    svc.startDovecot();
    auto imapPresented = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "echo 'a LOGOUT' | /usr/bin/openssl s_client -starttls imap -connect 127.0.0.1:" +
                std::to_string(svc.imapPort()) + " 2>/dev/null | /usr/bin/openssl x509 -noout -subject"}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return imapPresented().find("CN = mx.site.test") != std::string::npos; }))
        << imapPresented() << "\n" << log();

    // A certificate a service still uses is not deleted.
    json refused = api("DELETE", "/tls/certs/" + certId);
    EXPECT_NE(refused["status"], 200) << refused.dump();
    EXPECT_NE(refused.dump().find("Certificate is used by at least one service"), std::string::npos) << refused.dump();
    EXPECT_EQ(api("GET", "/tls/certs/" + certId)["status"], 200);
    EXPECT_NE(presented().find("CN = mx.site.test"), std::string::npos);
}

TEST_F(TlsRoad, AnUploadedPairServesFtpOverTls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "ProFTPD runs as root";
    svc.prepareProftpd();
    // The main script of the source tree, pointed at this host's ProFTPD
    // programs before it loads.
    const std::string lua = tmp / "lua";
    ::mkdir(lua.c_str(), 0755);
    std::ofstream(lua + "/quintovale.lua") << "QV = QV or {}\nQV.quintovale = QV.quintovale or {}\n"
                                           << "QV.quintovale.proftpd_prefix = " << luaText(RealService::proftpdPrefix())
                                           << "\ndofile(" << luaText(QV_LUA_SCRIPT) << ")\n";
    setenv("QV_LUA_PATH", lua.c_str(), 1);
    setenv("QV_LUA_PORTS", ("21=" + std::to_string(svc.ftpPort())).c_str(), 1);
    startPanel();
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM FTPSERVERS, SERVERS WHERE FTP_SERVERID=SRV_ID AND SRV_HOSTID='localhost' AND "
                     "FTP_FOUND=1 AND FTP_NAME='proftpd'") == "1\n";
    })) << log();
    auto made = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "ftp.key", "-out", tmp / "ftp.crt", "-days", "2", "-subj",
        "/CN=ftp.site.test", "-addext", "subjectAltName=DNS:ftp.site.test"});
    ASSERT_EQ(made.status, 0) << made.out;
    json upload = api("POST", "/tls/certs",
                      {{"cert", testsupport::readFile(tmp / "ftp.crt")}, {"key", testsupport::readFile(tmp / "ftp.key")}});
    ASSERT_EQ(upload["status"], 201) << upload.dump() << log();
    const std::string location = upload.value("location", "");
    const std::string certId = location.substr(location.rfind('/') + 1);

    json managed = api("PATCH", "/servers/localhost/ftp", {{"managed", true}, {"tls", {{"enabled", true}, {"certificate", certId}}}});
    ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return query("SELECT FTP_STATUS FROM FTPSERVERS") == "1\n"; }))
        << query("SELECT FTP_STATUS, FTP_STATUSMSG FROM FTPSERVERS") << log();
    svc.startProftpd();
    auto presented = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "echo QUIT | /usr/bin/openssl s_client -starttls ftp -connect 127.0.0.1:" + std::to_string(svc.ftpPort()) +
                " 2>/dev/null | /usr/bin/openssl x509 -noout -subject"}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return presented().find("CN = ftp.site.test") != std::string::npos; }))
        << presented() << "\n" << testsupport::readFile(svc.path("/var/log/proftpd/proftpd.log")) << log();
}

} // namespace

} // namespace tlsroad_test
