// The web server's own configuration by the system's Lua scripts, run by
// qvlua as the agent's workers run them, against a real Apache under a
// private root: its listeners and default hosts (404 over HTTP, the default
// certificate over TLS, asked with curl and openssl s_client), the
// domain-validation files written as the web space's user, and the removal
// of a deployed certificate.

#include "StockWeb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sys/stat.h>

namespace webserverconfig_test {

namespace {

using namespace testsupport;

class WebServerConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Debian's own configuration, not running: the first change enables
        // the modules it uses and starts it.
        cert = web.cert;
        key = web.key;
        // A web space's site, as the hosts of web spaces are written.
        std::filesystem::create_directories(svc.path("/var/www/site"));
        std::ofstream(svc.path("/var/www/site/index.html")) << "the site\n";
        std::ofstream(svc.path("/etc/apache2/sites-enabled/site.conf"))
            << "<VirtualHost *>\n    ServerName www.site.test\n    DocumentRoot \"" << svc.path("/var/www/site")
            << "\"\n    <Directory \"" << svc.path("/var/www/site") << "\">\n        Require all granted\n"
            << "    </Directory>\n</VirtualHost>\n";
    }

    // Runs `body` (Lua) after the main script with the root and the ports
    // set; returns the "RESULT" line the body prints.
    std::string lua(const std::string& body) { return web.lua(body); }

    std::string configure(const std::string& interfaces, const std::string& sslInterfaces, const std::string& crt,
        const std::string& k)
    {
        return web.configure(interfaces, sslInterfaces, crt, k, 3);
    }

    std::string standard()
    {
        return configure("{ '127.0.0.1:80' }", "{ '127.0.0.1:443' }", cert, key);
    }

    // curl's status code for a name on the plain port.
    std::string status(const std::string& name)
    {
        const std::string port = std::to_string(plainPort);
        auto r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "--resolve",
            name + ":" + port + ":127.0.0.1", "-w", "%{http_code}", "http://" + name + ":" + port + "/"});
        return r.out;
    }

    // The subject of the certificate the TLS port shows for a name.
    std::string subject(const std::string& name)
    {
        auto r = run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) + " -servername " + name +
                " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
        return r.out;
    }

    RealService svc;
    stockweb::StockWeb web{svc};
    const int plainPort = web.plainPort, tlsPort = web.tlsPort;
    std::string cert, key;
};

TEST_F(WebServerConfig, TheDefaultHostsAnswerNamesNoWebSpaceHas)
{
    // Debian's default site, more specific than the web spaces' hosts,
    // gives way.
    std::ofstream(svc.path("/etc/apache2/sites-enabled/000-default.conf"))
        << "<VirtualHost *:" << plainPort << ">\n    ServerName debian.test\n</VirtualHost>\n";
    ASSERT_EQ(standard(), "true nil");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/apache2/sites-enabled/000-default.conf")));
    ASSERT_TRUE(RealService::eventually([&] { return status("unknown.test") == "404"; })) << status("unknown.test");
    // The web space's own site keeps its name on the new listener.
    EXPECT_EQ(status("www.site.test"), "200");
    ASSERT_TRUE(RealService::eventually([&] {
        return subject("unknown.test").find("Default SSL Certificate") != std::string::npos;
    })) << subject("unknown.test");
    // TLS 1.1 is refused, TLS 1.2 served.
    auto old = run({"/bin/sh", "-c",
        "/usr/bin/openssl s_client -tls1_1 -connect 127.0.0.1:" + std::to_string(tlsPort) + " </dev/null"});
    EXPECT_NE(old.status, 0);
    const std::string key = readFile(svc.path("/etc/apache2/quintovale/ssl/default.key"));
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/etc/apache2/quintovale/ssl/default.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever the request carries, nothing but checked values reaches the
// files, and a refused request leaves the running configuration as it was.
TEST_F(WebServerConfig, HostileRequestsLeaveTheLastGoodConfiguration)
{
    ASSERT_EQ(standard(), "true nil");
    const std::string ports = readFile(svc.path("/etc/apache2/ports.conf"));
    const std::string main = readFile(svc.path("/etc/apache2/conf-enabled/quintovale.conf"));
    const std::string otherKey = [&] {
        run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            svc.path("/other.key")});
        return readFile(svc.path("/other.key"));
    }();
    struct Case {
        const char* what;
        std::string interfaces, sslInterfaces, crt, k;
    } cases[] = {
        {"a directive after the address", "{ '127.0.0.1:80\\nListen 9999' }", "{}", cert, key},
        {"an address that is no address", "{ '999.0.0.1:80' }", "{}", cert, key},
        {"a port out of range", "{ '127.0.0.1:70000' }", "{}", cert, key},
        {"an address of another host", "{ '192.0.2.254:80' }", "{}", cert, key},
        {"not a list", "'127.0.0.1:80'", "{}", cert, key},
        {"a directive in the certificate", "{ '127.0.0.1:80' }", "{ '127.0.0.1:443' }",
         cert + "\nSSLEngine off\n", key},
        {"a key of another certificate", "{ '127.0.0.1:80' }", "{ '127.0.0.1:443' }", cert, otherKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = configure(c.interfaces, c.sslInterfaces, c.crt, c.k);
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_EQ(readFile(svc.path("/etc/apache2/ports.conf")), ports);
        EXPECT_EQ(readFile(svc.path("/etc/apache2/conf-enabled/quintovale.conf")), main);
    }
    // A configuration that Apache's check refuses is rolled back, and the
    // answer carries the checker's text.
    std::ofstream(svc.path("/etc/apache2/conf-enabled/broken.conf")) << "NoSuchDirective on\n";
    const std::string answer = configure("{ '127.0.0.1:80' }", "{}", cert, key);
    EXPECT_EQ(answer.rfind("false ", 0), 0u);
    EXPECT_NE(answer.find("NoSuchDirective"), std::string::npos) << answer;
    EXPECT_EQ(readFile(svc.path("/etc/apache2/ports.conf")), ports);
    std::filesystem::remove(svc.path("/etc/apache2/conf-enabled/broken.conf"));
    EXPECT_TRUE(RealService::eventually([&] { return status("unknown.test") == "404"; }));
}

TEST_F(WebServerConfig, ValidationFilesAreWrittenAsTheWebSpacesUser)
{
    std::random_device rd;
    const std::string user = "qvv" + std::to_string(rd() % 1000000);
    ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", user}).status, 0);
    struct Cleanup {
        std::string name;
        ~Cleanup() { run({"/usr/sbin/userdel", "-f", name}); }
    } cleanup{user};
    const std::string home = svc.path("/var/www/" + user);
    std::filesystem::create_directories(home + "/htdocs");
    run({"/bin/chown", "-R", user + ":" + user, home});
    const std::string dir = home + "/htdocs/.well-known/acme-challenge";

    EXPECT_EQ(lua("answer(QV.web.addValidation('www.site.test', " + luaText(dir) + ", 'tok-EN_1', 'tok-EN_1.thumb'))"),
        "true nil");
    EXPECT_EQ(readFile(dir + "/tok-EN_1"), "tok-EN_1.thumb");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/tok-EN_1").c_str(), &st), 0);
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    const uid_t owner = st.st_uid;
    ASSERT_EQ(::stat((dir + "/tok-EN_1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(lua("answer(QV.web.delValidation('www.site.test', " + luaText(dir) + ", 'tok-EN_1'))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(dir + "/tok-EN_1"));

    // The user's link to a directory of root's takes the write nowhere.
    const std::string secret = svc.path("/etc/secret");
    std::filesystem::create_directories(secret + "/sub");
    std::filesystem::create_directories(svc.path("/var/www/rootspace/htdocs"));
    std::filesystem::create_directory_symlink(secret, home + "/htdocs/linked");
    run({"/bin/chown", "-h", user + ":" + user, home + "/htdocs/linked"});
    const std::string site = "'www.site.test'";
    struct Case {
        const char* what;
        std::string domain, args;
    } cases[] = {
        {"through the user's link", site, luaText(home + "/htdocs/linked") + ", 't', 'x'"},
        {"through the link to a directory there", site, luaText(home + "/htdocs/linked/sub") + ", 't', 'x'"},
        {"a web space of root's", site, luaText(svc.path("/var/www/rootspace/htdocs")) + ", 't', 'x'"},
        {"outside the web spaces", site, luaText(svc.path("/etc")) + ", 't', 'x'"},
        {"a parent segment", site, luaText(home + "/../../etc") + ", 't', 'x'"},
        {"a file name with a slash", site, luaText(dir) + ", '../t', 'x'"},
        {"the document root itself", site, luaText(home + "/htdocs") + ", 'index', 'x'"},
        {"another directory of the web space", site, luaText(home + "/htdocs/.well-known") + ", 't', 'x'"},
        {"a hidden file", site, luaText(dir) + ", '.htaccess', 'x'"},
        {"a file name with a dot", site, luaText(dir) + ", 'index.php', 'x'"},
        {"content over two lines", site, luaText(dir) + ", 't', 'x\\ny'"},
        {"a domain with a directive", "'a.test\\nListen 1'", luaText(dir) + ", 't', 'x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = lua("answer(QV.web.addValidation(" + c.domain + ", " + c.args + "))");
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
    }
    EXPECT_TRUE(std::filesystem::is_empty(secret + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(secret + "/t"));
    EXPECT_TRUE(std::filesystem::is_empty(svc.path("/var/www/rootspace/htdocs")));
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/t")));
    EXPECT_FALSE(std::filesystem::exists(home + "/htdocs/index"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/.htaccess"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/index.php"));
}

TEST_F(WebServerConfig, ADeployedCertificateIsRemovedUnlessTheConfigurationUsesIt)
{
    const std::string dir = svc.path("/etc/apache2/quintovale/ssl/");
    std::filesystem::create_directories(dir);
    for (const char* ext : {".crt", ".key"}) {
        std::filesystem::copy_file(svc.path(std::string("/test") + ext), dir + "shop" + ext);
        std::filesystem::copy_file(svc.path(std::string("/test") + ext), dir + "used" + ext);
    }
    EXPECT_EQ(lua("answer(QV.web.deleteTls('shop'))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(dir + "shop.crt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "shop.key"));
    // Still named by a host: the check fails and the files stay.
    std::ofstream(svc.path("/etc/apache2/sites-enabled/used.conf"))
        << "<VirtualHost *>\n    ServerName used.test\n    SSLCertificateFile \"" << dir << "used.crt\"\n"
        << "</VirtualHost>\n";
    EXPECT_EQ(lua("answer(QV.web.deleteTls('used'))").rfind("false ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir + "used.crt"));
    for (const char* bad : {"'../used'", "'default'", "'a b'", "5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(lua(std::string("answer(QV.web.deleteTls(") + bad + "))").rfind("false ", 0), 0u);
    }
}

} // namespace

} // namespace webserverconfig_test
