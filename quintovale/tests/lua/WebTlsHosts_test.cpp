// A web space's hosts over TLS by the system's Lua scripts, run by qvlua as
// the agent's workers run them, against a real Apache with PHP-FPM under a
// private root: the host's own certificate offered for its name (asked
// with openssl s_client and curl over https), HSTS, the plain side sending
// browsers to the TLS side, the files going with the certificate, and
// hostile documents refused while the running configuration stays.

#include "ModuleScript.h"
#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace webtlshosts_test {

namespace {

using namespace testsupport;

const std::string kCertName = "0123456789abcdef0123456789abcdef";

class WebTlsHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        plainPort = freePort();
        tlsPort = freePort();
        // Debian's own configurations, not running: the first change
        // enables the modules it uses and starts both.
        svc.stockPhpFpm();
        svc.stockApache(plainPort, tlsPort);
        home = svc.path("/home/" + user.name());
        std::filesystem::create_directories(home + "/htdocs");
        for (const std::string& d : std::vector<std::string>{home, home + "/htdocs"})
            ::chmod(d.c_str(), 0755);
        std::ofstream(home + "/htdocs/index.php") << "<?php echo posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
        makeCert("default", "Default SSL Certificate");
        makeCert("site", "www.site.test");
        makeCert("other", "other.test");
        // The server's listeners and its default TLS host.
        ASSERT_EQ(lua("answer(QV.web.configure({ server = 'apache', interfaces = { '127.0.0.1:80' }, "
                      "ssl_interfaces = { '127.0.0.1:443' }, ssl_sni = { interfaces = { '127.0.0.1:443' }, cert = " +
                      luaText(crt["default"]) + ", key = " + luaText(key["default"]) + " } }))"),
            "true nil");
    }

    void makeCert(const std::string& name, const std::string& cn)
    {
        auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", svc.path("/" + name + ".key"), "-out", svc.path("/" + name + ".crt"), "-days", "2",
            "-subj", "/CN=" + cn});
        ASSERT_EQ(r.status, 0) << r.out;
        crt[name] = readFile(svc.path("/" + name + ".crt"));
        key[name] = readFile(svc.path("/" + name + ".key"));
    }

    // Runs `body` (Lua) after the main script with the root and the ports
    // set; returns the "RESULT" line the body prints.
    std::string lua(const std::string& body, const std::string& preamble = "")
    {
        return moduletest::runModuleScript(svc.path("/test.lua"),
                                           preamble + "QV.quintovale.root = " + luaText(svc.root())
                                               + "\nQV.quintovale.ports = { [80] = " + std::to_string(plainPort)
                                               + ", [443] = " + std::to_string(tlsPort) + " }\n",
                                           body);
    }

    // The panel's document: www.site.test on its plain side sent to the TLS
    // side, which serves the web space with the certificate `tls` (Lua
    // fields of the TLS entry) and HSTS `hsts`.
    std::string document(const std::string& host, const std::string& tls, const std::string& hsts,
        const std::string& extra = "")
    {
        return "{ cmd = 'update', name = 'contract', user = " + luaText(user.name()) + ", path = " +
            luaText(home) + extra +
            ", vhosts = { { server = 'apache', ssl = false, ipgroup = 'shared', ips = { '127.0.0.1' }, domains = { [" +
            luaText(host) + "] = { type = 2, dest = 'https://www.site.test/*' } } }, { server = 'apache', "
            "ssl = true, ipgroup = 'shared', ips = { '127.0.0.1' }, ssl_notls1 = true, " + tls + ", domains = { [" +
            luaText(host) + "] = { type = 1, dest = 'htdocs', hsts = " + hsts + " } } } } }";
    }

    std::string siteTls(const std::string& name = kCertName)
    {
        return "ssl_filename = " + luaText(name) + ", ssl_crt = " + luaText(crt["site"]) +
            ", ssl_key = " + luaText(key["site"]);
    }

    // The subject of the certificate the TLS port shows for a name.
    std::string subject(const std::string& name)
    {
        auto r = run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) + " -servername " + name +
                " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
        return r.out;
    }

    bool shows(const std::string& name, const std::string& cn)
    {
        return RealService::eventually([&] { return subject(name).find("CN = " + cn) != std::string::npos; });
    }

    // curl's answer (headers and body) for a URL on www.site.test.
    std::string fetch(const std::string& scheme, int port, const std::string& urlPath)
    {
        const std::string p = std::to_string(port);
        auto r = run({"/usr/bin/curl", "-s", "-k", "-i", "-m", "20", "--resolve", "www.site.test:" + p + ":127.0.0.1",
            scheme + "://www.site.test:" + p + urlPath});
        return r.out;
    }

    std::string certFile(const std::string& ext) const
    {
        return svc.path("/etc/apache2/quintovale/ssl/" + kCertName + ext);
    }

    SystemUser user{"qvt"};
    RealService svc;
    int plainPort = 0, tlsPort = 0;
    std::string home;
    std::map<std::string, std::string> crt, key;
};

TEST_F(WebTlsHosts, TheHostsCertificateServesItsNameWithHstsAndThePlainSideRedirects)
{
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", siteTls(), "31536000") + "))"), "true nil");
    ASSERT_TRUE(shows("www.site.test", "www.site.test")) << subject("www.site.test");
    // Names no web space has keep the default certificate.
    EXPECT_TRUE(shows("unknown.test", "Default SSL Certificate")) << subject("unknown.test");

    // Verified against the host's own certificate: the name matches.
    const std::string p = std::to_string(tlsPort);
    auto verified = run({"/usr/bin/curl", "-s", "-m", "20", "--cacert", svc.path("/site.crt"), "--resolve",
        "www.site.test:" + p + ":127.0.0.1", "https://www.site.test:" + p + "/"});
    EXPECT_EQ(verified.out, user.name() + "\n");
    const std::string https = fetch("https", tlsPort, "/");
    EXPECT_NE(https.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << https;
    const std::string plain = fetch("http", plainPort, "/a/b?c=1");
    EXPECT_EQ(plain.rfind("HTTP/1.1 301", 0), 0u) << plain;
    EXPECT_NE(plain.find("Location: https://www.site.test/a/b?c=1"), std::string::npos) << plain;
    struct stat st {};
    ASSERT_EQ(::stat(certFile(".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(svc.path("/etc/apache2/quintovale/ssl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // The panel admits any unsigned 64-bit value: the longest one written.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", siteTls(), "18446744073709551615") + "))"),
        "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("https", tlsPort, "/").find("max-age=9007199254740991\r\n") != std::string::npos;
    })) << fetch("https", tlsPort, "/");

    // Without HSTS the header goes; a chain is sent after the certificate.
    const std::string withChain = siteTls() + ", ssl_ca = " + luaText(crt["other"]);
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", withChain, "nil") + "))"), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("https", tlsPort, "/").find("Strict-Transport-Security") == std::string::npos;
    }));
    EXPECT_EQ(readFile(certFile(".crt")), crt["site"] + crt["other"]);

    // The certificate goes: the host falls back to plain HTTP only, the
    // name to the default certificate, and its files are removed.
    const std::string plainOnly = "{ cmd = 'update', name = 'contract', user = " + luaText(user.name()) +
        ", path = " + luaText(home) + ", ssl_del = { " + luaText(kCertName) +
        " }, vhosts = { { ssl = false, domains = { ['www.site.test'] = { type = 1, dest = 'htdocs' } } } } }";
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + plainOnly + "))"), "true nil");
    EXPECT_TRUE(shows("www.site.test", "Default SSL Certificate")) << subject("www.site.test");
    EXPECT_FALSE(std::filesystem::exists(certFile(".crt")));
    EXPECT_FALSE(std::filesystem::exists(certFile(".key")));
    EXPECT_NE(fetch("http", plainPort, "/").find(user.name() + "\n"), std::string::npos);
}

// A group's HTTP/2 switch writes nothing: the hosts are served under their
// web space's identity on prefork, which cannot speak h2, and a Protocols
// line offering it would tell the reader of the file what the server does
// not do. The host still answers over TLS, in HTTP/1.1.
TEST_F(WebTlsHosts, HttpTwoAskedForWritesNothingTheServerCannotHonour)
{
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", siteTls() + ", http2 = true", "nil") +
                  "))"),
        "true nil");
    ASSERT_TRUE(shows("www.site.test", "www.site.test")) << subject("www.site.test");
    const std::string text = readFile(svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf"));
    EXPECT_EQ(text.find("Protocols"), std::string::npos) << text;
    EXPECT_EQ(text.find("h2"), std::string::npos) << text;
    const std::string p = std::to_string(tlsPort);
    auto r = run({"/usr/bin/curl", "-s", "-k", "--http2", "-m", "20", "-o", "/dev/null", "-w", "%{http_version}",
        "--resolve", "www.site.test:" + p + ":127.0.0.1", "https://www.site.test:" + p + "/"});
    EXPECT_EQ(r.out, "1.1");
}

// The hosts of another web server in front of Apache are that server's:
// Apache serves the back end entry only, whatever the other entry holds.
TEST_F(WebTlsHosts, HostsOfAnotherWebServerAreLeftToIt)
{
    // The server's key staging directory is private before any host's.
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/etc/apache2/quintovale/ssl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    const std::string doc = "{ name = 'contract', user = " + luaText(user.name()) + ", path = " +
        luaText(home) + ", vhosts = { { server = 'nginx', ssl = false, ips = { '192.0.2.1' }, domains = { "
        "['www.site.test'] = { type = 1, dest = 'htdocs', revproxy = true } } }, { server = 'apache', ssl = false, "
        "ips = { '127.0.0.1' }, domains = { ['www.site.test'] = { type = 1, dest = 'htdocs' } } } } }";
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc + "))"), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("http", plainPort, "/").find(user.name() + "\n") != std::string::npos;
    })) << fetch("http", plainPort, "/");
    const std::string text = readFile(svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf"));
    const std::string once = "ServerName www.site.test\n";
    EXPECT_EQ(text.find(once), text.rfind(once)) << text;
}

// A certificate another web space still names survives its removal from
// this one's document; the removal through QV.web.deleteTls then frees it.
TEST_F(WebTlsHosts, ACertificateInUseElsewhereStaysUntilNoHostNamesIt)
{
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", siteTls(), "nil") + "))"), "true nil");
    std::ofstream(svc.path("/etc/apache2/sites-enabled/elsewhere.conf"))
        << "<VirtualHost *:" << tlsPort << ">\n    ServerName elsewhere.test\n    SSLEngine on\n"
        << "    SSLCertificateFile \"" << certFile(".crt") << "\"\n    SSLCertificateKeyFile \"" << certFile(".key")
        << "\"\n</VirtualHost>\n";
    const std::string plainOnly = "{ name = 'contract', user = " + luaText(user.name()) + ", path = " +
        luaText(home) + ", ssl_del = { " + luaText(kCertName) + " }, vhosts = {} }";
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + plainOnly + "))"), "true nil");
    EXPECT_TRUE(std::filesystem::exists(certFile(".crt")));
    EXPECT_TRUE(std::filesystem::exists(certFile(".key")));
    std::filesystem::remove(svc.path("/etc/apache2/sites-enabled/elsewhere.conf"));
    EXPECT_EQ(lua("answer(QV.web.deleteTls(" + luaText(kCertName) + "))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(certFile(".crt")));
}

TEST_F(WebTlsHosts, HostileDocumentsAreRefusedAndTheRunningConfigurationStays)
{
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + document("www.site.test", siteTls(), "600") + "))"), "true nil");
    ASSERT_TRUE(shows("www.site.test", "www.site.test"));
    const std::string vhost = svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf");
    const std::string before = readFile(vhost), crtBefore = readFile(certFile(".crt"));

    auto tlsWith = [&](const std::string& name, const std::string& c, const std::string& k) {
        return "ssl_filename = " + luaText(name) + ", ssl_crt = " + luaText(c) + ", ssl_key = " + luaText(k);
    };
    const std::string site = "www.site.test";
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"a certificate that is not PEM", document(site, tlsWith(kCertName, "not a certificate", key["site"]), "1")},
        {"a directive after the certificate",
            document(site, tlsWith(kCertName, crt["site"] + "\nSSLEngine off\n", key["site"]), "1")},
        {"a key of another certificate", document(site, tlsWith(kCertName, crt["site"], key["other"]), "1")},
        {"a chain with a directive", document(site, siteTls() + ", ssl_ca = 'x\\nSSLEngine off'", "1")},
        {"a host name with a newline", document("www.site.test\nSSLEngine off", siteTls(), "1")},
        {"a file name outside the TLS directory", document(site, tlsWith("../../../etc/x", crt["site"], key["site"]), "1")},
        {"an absolute file name", document(site, tlsWith("/etc/x", crt["site"], key["site"]), "1")},
        {"the default certificate's name", document(site, tlsWith("default", crt["site"], key["site"]), "1")},
        {"no file name", document(site, "ssl_crt = " + luaText(crt["site"]) + ", ssl_key = " + luaText(key["site"]), "1")},
        {"a directive in the HSTS value", document(site, siteTls(), "'1\"\\nHeader set X y'")},
        {"a negative HSTS value", document(site, siteTls(), "-1")},
        {"a certificate to remove outside the TLS directory", document(site, siteTls(), "1", ", ssl_del = { '../x' }")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = lua("answer(QV.web.vhostConfig(" + c.request + "))");
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_EQ(readFile(vhost), before);
        EXPECT_EQ(readFile(certFile(".crt")), crtBefore);
    }
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/x.crt")));
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/apache2/quintovale/ssl/default.crt.qvnew")));

    // A configuration Apache's check refuses: the answer carries the
    // checker's text and the old certificate keeps serving.
    std::ofstream(svc.path("/etc/apache2/conf-enabled/broken.conf")) << "NoSuchDirective on\n";
    const std::string otherTls = tlsWith(kCertName, crt["other"], key["other"]);
    const std::string answer = lua("answer(QV.web.vhostConfig(" + document(site, otherTls, "1") + "))");
    EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
    EXPECT_NE(answer.find("NoSuchDirective"), std::string::npos) << answer;
    EXPECT_EQ(readFile(certFile(".crt")), crtBefore);
    EXPECT_EQ(readFile(vhost), before);
    std::filesystem::remove(svc.path("/etc/apache2/conf-enabled/broken.conf"));
    EXPECT_TRUE(shows("www.site.test", "www.site.test"));
}

// A back end of the proxy: Python's own HTTP server on a free loopback
// port, serving one file.
class ProxyBackend {
public:
    explicit ProxyBackend(const std::string& dir)
        : _port(freePort())
    {
        std::ofstream(dir + "/hello.txt") << "from the back end\n";
        _pid = ::fork();
        if (_pid == 0) {
            ::execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                dir.c_str(), std::to_string(_port).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        RealService::eventually([&] { return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "2",
            "http://127.0.0.1:" + std::to_string(_port) + "/hello.txt"}).status == 0; });
    }
    ~ProxyBackend()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    int port() const { return _port; }

private:
    int _port;
    pid_t _pid = -1;
};

TEST_F(WebTlsHosts, AProxyHostReachesOnlyTheServersAllowedTargets)
{
    std::filesystem::create_directories(svc.path("/backend"));
    ProxyBackend backend(svc.path("/backend"));
    const std::string target = "127.0.0.1:" + std::to_string(backend.port());
    const std::string allowed = "QV.quintovale.proxy_hosts = { " + luaText(target) + " }\n";
    auto proxyDoc = [&](const std::string& dest, bool tls) {
        return "{ name = 'contract', user = " + luaText(user.name()) + ", path = " + luaText(home) +
            ", vhosts = { { ssl = " + (tls ? "true, " + siteTls() : std::string("false")) +
            ", domains = { ['www.site.test'] = { type = 4, dest = " + luaText(dest) + " } } } } }";
    };
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + proxyDoc("http://" + target, false) + "))", allowed), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("http", plainPort, "/hello.txt").find("from the back end") != std::string::npos;
    })) << fetch("http", plainPort, "/hello.txt");
    // The TLS side proxies as well.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + proxyDoc("http://" + target + "/", true) + "))", allowed), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("https", tlsPort, "/hello.txt").find("from the back end") != std::string::npos;
    })) << fetch("https", tlsPort, "/hello.txt");

    const std::string vhost = svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf");
    const std::string before = readFile(vhost);
    struct Case {
        const char* what;
        std::string dest, preamble;
    } cases[] = {
        {"an allowed target without the server's list", "http://" + target, ""},
        {"another port of the allowed host", "http://127.0.0.1:22/", allowed},
        {"another name for the allowed host", "http://localhost:" + std::to_string(backend.port()) + "/", allowed},
        {"a scheme other than http(s)", "ftp://" + target + "/", allowed},
        {"a file", "file:///etc/passwd", allowed},
        {"a user in the URL", "http://me@" + target + "/", allowed},
        {"a directive after the target", "http://" + target + "/\nProxyPass / http://10.0.0.1/", allowed},
        {"a quote in the target", "http://" + target + "/\" x", allowed},
        {"a path without its slash", "http://" + target + "x", allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = lua("answer(QV.web.vhostConfig(" + proxyDoc(c.dest, false) + "))", c.preamble);
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_EQ(readFile(vhost), before);
    }
}

} // namespace

} // namespace webtlshosts_test
