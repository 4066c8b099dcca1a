// The web and cron functions of the system's Lua scripts, run by qvlua as
// the agent's workers run them, configure a real Apache with PHP-FPM under
// a private root, both from Debian's own configuration; the sites are then
// asked with curl.

#include "StockWeb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <pwd.h>
#include <sys/stat.h>

namespace webconfig_test {

namespace {

using namespace testsupport;

class WebConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Debian's own Apache and PHP-FPM, not running; the web server's
        // management switched on (the server's configuration) enables the
        // modules the web spaces' hosts use and starts Apache.
        ASSERT_EQ(web.configure(), "true nil");
        home = svc.path("/home/" + user.name());
        std::filesystem::create_directories(home + "/htdocs/private");
        for (const std::string& d : std::vector<std::string>{home, home + "/htdocs", home + "/htdocs/private"})
            ::chmod(d.c_str(), 0755);
        std::ofstream(home + "/htdocs/index.php")
            << "<?php echo posix_getpwuid(posix_geteuid())['name'], ' ', ini_get('memory_limit'), \"\\n\";\n";
        std::ofstream(home + "/htdocs/private/index.php") << "<?php echo \"secret\\n\";\n";
    }

    // Runs `body` (Lua) after the main script with the root set; returns
    // the "RESULT" line the body prints.
    std::string lua(const std::string& body) { return web.lua(body); }

    std::string vhostRequest(const std::string& servername, const std::string& memoryLimit,
        const std::string& protectedPath = "htdocs/private")
    {
        return "{ name = " + luaText(user.name()) + ", home = " + luaText(home) + ", php = { memory_limit = " +
            luaText(memoryLimit) + " }, vhosts = { { servername = " + luaText(servername) +
            ", aliases = { 'site.test' }, docroot = 'htdocs' } }, protected = { { path = " + luaText(protectedPath) +
            ", name = 'Members only' } } }";
    }

    // curl's status code and body for a URL path on www.site.test.
    std::pair<std::string, std::string> get(const std::string& urlPath, const std::string& login = "")
    {
        const std::string port = std::to_string(svc.httpPort());
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "-m", "20", "--resolve",
            "www.site.test:" + port + ":127.0.0.1", "-w", "\n%{http_code}"};
        if (!login.empty())
            args.insert(args.end(), {"-u", login});
        args.push_back("http://www.site.test:" + port + urlPath);
        auto r = run(args);
        auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    // Waits until the site answers `body` with 200.
    bool serves(const std::string& urlPath, const std::string& body, const std::string& login = "")
    {
        return RealService::eventually([&] {
            auto [code, text] = get(urlPath, login);
            return code == "200" && text == body;
        });
    }

    SystemUser user{"qvw"};
    RealService svc;
    stockweb::StockWeb web{svc, true};
    std::string home;
};

TEST_F(WebConfig, HostAndPoolServeAsTheWebSpaceUserWithItsPhpValues)
{
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "256M") + "))"), "true nil");
    EXPECT_TRUE(serves("/", user.name() + " 256M\n")) << get("/").second;

    // A changed value reaches the running pool.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + vhostRequest("www.site.test", "192M") + "))"), "true nil");
    EXPECT_TRUE(serves("/", user.name() + " 192M\n")) << get("/").second;

    // Disabled: the site's name falls to the server's default and the
    // files are gone.
    ASSERT_EQ(lua("answer(QV.web.disableVhostConfig({ name = " + luaText(user.name()) + " }))"), "true nil");
    EXPECT_TRUE(RealService::eventually([&] { return get("/").first != "200"; }));
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf")));
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf")));
}

TEST_F(WebConfig, AChallengeFileGoesWhereTheHostServingTheDomainServesIt)
{
    run({"/bin/chown", "-R", user.name() + ":" + user.name(), home});
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n")) << get("/").second;

    // The panel's form: the domain (here an alias of the host) and the
    // challenge directory only.
    ASSERT_EQ(lua("answer(QV.web.addValidation('SITE.test', '/.well-known/acme-challenge', 'tok-1_a', "
                  "'tok-1_a.thumb'))"),
        "true nil");
    EXPECT_TRUE(serves("/.well-known/acme-challenge/tok-1_a", "tok-1_a.thumb"))
        << get("/.well-known/acme-challenge/tok-1_a").second;
    struct stat st {};
    ASSERT_EQ(::stat((home + "/htdocs/.well-known/acme-challenge/tok-1_a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(user.name().c_str())->pw_uid);

    for (const char* bad : {"'other.test', '/.well-known/acme-challenge', 't', 'x'",
                            "'www.site.test', '/.well-known/acme-challenge', '../t', 'x'",
                            "'www.site.test', '/.well-known/acme-challenge', 't', 'x\\0y'",
                            "'www.site.test', '/.well-known', 't', 'x'"}) {
        SCOPED_TRACE(bad);
        const std::string answer = lua(std::string("answer(QV.web.addValidation(") + bad + "))");
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/htdocs/.well-known/t"));
    EXPECT_FALSE(std::filesystem::exists(home + "/htdocs/.well-known/acme-challenge/t"));

    EXPECT_EQ(lua("answer(QV.web.delValidation('www.site.test', '/.well-known/acme-challenge', 'tok-1_a'))"),
        "true nil");
    EXPECT_FALSE(std::filesystem::exists(home + "/htdocs/.well-known/acme-challenge/tok-1_a"));
}

// A host that sends plain HTTP to its TLS side still answers the
// authority's challenge over plain HTTP, from the TLS side's files: the
// renewal of its certificate depends neither on that certificate nor on the
// authority following the redirect to port 443.
TEST_F(WebConfig, APlainSideThatRedirectsToTlsStillServesTheChallenge)
{
    run({"/bin/chown", "-R", user.name() + ":" + user.name(), home});
    auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", svc.path("/site.key"), "-out", svc.path("/site.crt"), "-days", "2", "-subj", "/CN=www.site.test"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string tls = "{ servername = 'www.site.test', docroot = 'htdocs', tls = { file = 'site-1', crt = " +
        luaText(readFile(svc.path("/site.crt"))) + ", key = " + luaText(readFile(svc.path("/site.key"))) + " } }";
    for (const bool keepPath : {true, false}) {
        SCOPED_TRACE(keepPath ? "keeping the path" : "to one address");
        const std::string request = "{ name = " + luaText(user.name()) + ", home = " + luaText(home) +
            ", vhosts = { { servername = 'www.site.test', code = 301, redirect = 'https://www.site.test/', keepPath = " +
            (keepPath ? "true" : "false") + " }, " + tls + " } }";
        ASSERT_EQ(lua("answer(QV.web.configureVHost(" + request + "))"), "true nil");
        ASSERT_EQ(lua("answer(QV.web.addValidation('www.site.test', '/.well-known/acme-challenge', 'tok-2', "
                      "'tok-2.thumb'))"),
            "true nil");
        EXPECT_TRUE(std::filesystem::exists(home + "/htdocs/.well-known/acme-challenge/tok-2"));
        EXPECT_TRUE(serves("/.well-known/acme-challenge/tok-2", "tok-2.thumb"))
            << get("/.well-known/acme-challenge/tok-2").second;
        // Everything else still goes to the TLS side, the site's own files
        // and the directory above the challenges included.
        const std::string port = std::to_string(svc.httpPort());
        for (const std::string path : {"/index.php", "/.well-known/other", "/x/.well-known/acme-challenge/tok-2"}) {
            auto answer = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "--resolve",
                "www.site.test:" + port + ":127.0.0.1", "-w", "%{http_code} %{redirect_url}",
                "http://www.site.test:" + port + path});
            EXPECT_EQ(answer.out, "301 https://www.site.test/" + (keepPath ? path.substr(1) : std::string())) << path;
        }
        EXPECT_EQ(lua("answer(QV.web.delValidation('www.site.test', '/.well-known/acme-challenge', 'tok-2'))"),
            "true nil");
    }
}

// The panel deletes a certificate and rebuilds the host that used it at
// the same time; the agent may get the two in either order.
TEST_F(WebConfig, ADeletedCertificatesFilesGoOnceTheHostStopsNamingThemInEitherOrder)
{
    auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", svc.path("/site.key"), "-out", svc.path("/site.crt"), "-days", "2", "-subj", "/CN=www.site.test"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string plain = vhostRequest("www.site.test", "128M");
    const std::string withTls = "{ name = " + luaText(user.name()) + ", home = " + luaText(home) +
        ", vhosts = { { servername = 'www.site.test', docroot = 'htdocs', tls = { file = 'site-1', crt = " +
        luaText(readFile(svc.path("/site.crt"))) + ", key = " + luaText(readFile(svc.path("/site.key"))) + " } } } }";
    const std::string crt = svc.path("/etc/apache2/quintovale/ssl/site-1.crt");
    const std::string keyFile = svc.path("/etc/apache2/quintovale/ssl/site-1.key");

    // The deletion first: it answers success and the files wait for the
    // host change, which takes them.
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + withTls + "))"), "true nil");
    ASSERT_TRUE(std::filesystem::exists(crt));
    EXPECT_EQ(lua("answer(QV.web.deleteTls('site-1'))"), "true nil");
    EXPECT_TRUE(std::filesystem::exists(crt));
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + plain + "))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(crt));
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_TRUE(serves("/", user.name() + " 128M\n")) << get("/").second;

    // A certificate deployed again under a waiting name stays.
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + withTls + "))"), "true nil");
    EXPECT_EQ(lua("answer(QV.web.deleteTls('site-1'))"), "true nil");
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + withTls + "))"), "true nil");
    EXPECT_TRUE(std::filesystem::exists(crt));

    // The host change first: the deletion takes the files at once.
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + plain + "))"), "true nil");
    EXPECT_TRUE(std::filesystem::exists(crt));
    EXPECT_EQ(lua("answer(QV.web.deleteTls('site-1'))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(crt));
    EXPECT_FALSE(std::filesystem::exists(keyFile));
}

TEST_F(WebConfig, ProtectedDirectoryAsksForTheBcryptPassword)
{
    auto hash = run({"/usr/bin/htpasswd", "-nbB", "alice", "s3cret pw"});
    ASSERT_EQ(hash.status, 0) << hash.out;
    std::string line = hash.out.substr(0, hash.out.find('\n'));
    std::string bcrypt = line.substr(line.find(':') + 1);
    ASSERT_EQ(bcrypt.substr(0, 4), "$2y$");

    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_EQ(lua("answer(QV.web.updatePasswd({ cmd = 'update', account = " + luaText(user.name()) +
                  ", name = 'Members only', path = 'htdocs/private', users = { alice = " + luaText(bcrypt) + " } }))"),
        "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n"));
    EXPECT_EQ(get("/private/").first, "401");
    EXPECT_EQ(get("/private/", "alice:wrong").first, "401");
    EXPECT_TRUE(serves("/private/", "secret\n", "alice:s3cret pw"));

    // A hash the file format could be broken with, an empty or a
    // colon-holding login are refused; the old file stays.
    for (const std::string& users : std::vector<std::string>{"{ alice = 'plain' }", "{ [''] = " + luaText(bcrypt) + " }",
             "{ ['a:b'] = " + luaText(bcrypt) + " }", "{ alice = " + luaText(bcrypt + "\nbob:x") + " }"}) {
        EXPECT_EQ(lua("answer(QV.web.updatePasswd({ cmd = 'update', account = " + luaText(user.name()) +
                      ", path = 'htdocs/private', users = " + users + " }))")
                      .substr(0, 5),
            "false")
            << users;
    }
    EXPECT_TRUE(serves("/private/", "secret\n", "alice:s3cret pw"));
}

TEST_F(WebConfig, HostileValuesAreRefusedAndTheRunningConfigurationStays)
{
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n"));
    const std::string vhost = svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf");
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf");
    const std::string vhostBefore = readFile(vhost), poolBefore = readFile(pool);
    // The server's own files, as switching management on made them.
    const std::string mainConf = svc.path("/etc/apache2/conf-enabled/quintovale.conf");
    const std::string defaultCrt = svc.path("/etc/apache2/quintovale/ssl/default.crt");
    const std::string mainBefore = readFile(mainConf), crtBefore = readFile(defaultCrt);
    ASSERT_FALSE(crtBefore.empty());
    ASSERT_NE(mainBefore.find("SSLEngine"), std::string::npos) << mainBefore;

    struct Case {
        const char* what;
        std::string request;
    };
    const std::string n = luaText(user.name()), h = luaText(home);
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    std::vector<Case> cases = {
        {"directive in the server name", vhostRequest("www.site.test\n    DocumentRoot /etc", "128M")},
        {"directive in a PHP value", vhostRequest("www.site.test", "128M\"\nphp_admin_value[open_basedir] = \"/")},
        {"ini expansion in a PHP value", vhostRequest("www.site.test", "${HOME}")},
        {"newline in a PHP setting name",
            "{ name = " + n + ", home = " + h + ", php = { ['memory_limit]=1\\nuser'] = '1' }, vhosts = {} }"},
        {"'..' in the document root",
            "{ name = " + n + ", home = " + h + ", vhosts = { { servername = 'www.site.test', docroot = '../..' } } }"},
        {"absolute document root outside the web space",
            "{ name = " + n + ", home = " + h + ", vhosts = { { servername = 'www.site.test', docroot = '/etc' } } }"},
        {"'..' in a protected path", vhostRequest("www.site.test", "128M", "htdocs/../../x")},
        {"quote in a protected path", vhostRequest("www.site.test", "128M", "pri\"vate")},
        {"directive in an alias",
            "{ name = " + n + ", home = " + h +
                ", vhosts = { { servername = 'www.site.test', aliases = { 'a.test\\nDocumentRoot /' } } } }"},
        {"user that does not exist", "{ name = 'qvnosuchuser', home = " + h + ", vhosts = {} }"},
        {"user name with a newline", "{ name = " + luaText(user.name() + "\nx") + ", home = " + h + ", vhosts = {} }"},
    };
    // The panel's own document: hosts by full name with their mode and
    // destination.
    auto panelDoc = [&](const std::string& host, const std::string& mode, const std::string& dest) {
        return "{ name = 'contract', user = " + n + ", path = " + h + ", vhosts = { { ssl = false, domains = { [" +
            luaText(host) + "] = { type = " + mode + ", dest = " + luaText(dest) + " } } } } }";
    };
    cases.push_back({"directive in a host of the panel's document", panelDoc("www.site.test\nDocumentRoot /", "1", "htdocs")});
    cases.push_back({"'..' in a document root of the panel's document", panelDoc("www.site.test", "1", "htdocs/../..")});
    cases.push_back({"directive in a redirect", panelDoc("www.site.test", "2", "https://x.test/\nRedirect 301 / /etc")});
    cases.push_back({"quote in a redirect", panelDoc("www.site.test", "3", "https://x.test/\" /")});
    cases.push_back({"redirect to another scheme", panelDoc("www.site.test", "2", "file:///etc/passwd")});
    cases.push_back({"a web mode the panel has no number for", panelDoc("www.site.test", "9", "")});
    cases.push_back({"a site-builder site without its directory", panelDoc("www.site.test", "7", "")});
    cases.push_back({"'..' in a site-builder site's directory", panelDoc("www.site.test", "7", "apps/../..")});
    cases.push_back({"a proxy to a host the server does not allow", panelDoc("www.site.test", "4", "http://127.0.0.1:1/")});
    // The panel's protected directories: path -> title and logins.
    auto panelProtect = [&](const std::string& path, const std::string& title, const std::string& users) {
        return "{ name = 'contract', user = " + n + ", path = " + h + ", vhosts = { { ssl = false, domains = { " +
            "['www.site.test'] = { type = 1, dest = 'htdocs' } } } }, pwprotect = { [" + luaText(path) +
            "] = { title = " + luaText(title) + ", users = " + users + " } } }";
    };
    cases.push_back({"directive in a protected path of the panel's document",
        panelProtect("htdocs/p\nRequire all granted", "T", "{ 'alice' }")});
    cases.push_back({"'..' in a protected path of the panel's document", panelProtect("htdocs/../..", "T", "{ 'alice' }")});
    cases.push_back({"directive in a protected directory's title", panelProtect("htdocs/p", "T\"\nRequire all granted", "{ 'alice' }")});
    cases.push_back({"directive in a protected directory's login",
        panelProtect("htdocs/p", "T", "{ " + luaText("alice\nRequire all granted") + " }")});
    cases.push_back({"logins of a protected directory that are no list", panelProtect("htdocs/p", "T", "'alice'")});
    // The server-wide TLS set-up: a certificate that is not PEM, an
    // interface that carries a directive.
    cases.push_back({"certificate that is not PEM",
        "{ ssl_sni = { cert = 'x\\nSSLEngine off', key = 'y' }, ssl_interfaces = { '443' } }"});
    cases.push_back({"directive in a TLS interface",
        "{ ssl_sni = { cert = " + luaText(pem) + ", key = " + luaText(pem) +
            " }, ssl_interfaces = { '127.0.0.1:1\\nListen 9' } }"});
    for (const auto& c : cases) {
        const char* fn = c.request.find("ssl_sni") != std::string::npos ? "configure" : "configureVHost";
        std::string answer = lua(std::string("answer(QV.web.") + fn + "(" + c.request + "))");
        EXPECT_EQ(answer.substr(0, 6), "false ") << c.what << ": " << answer;
    }
    // Apache replaces "${NAME}" inside quotes as well: a realm, path or
    // target holding it would show the customer the server's variables.
    // The proxy's host is one the server allows, so that only the variable
    // is refused.
    const std::vector<Case> variables = {
        {"a variable in a protected directory's title",
            panelProtect("htdocs/p", "Hi ${APACHE_RUN_USER}", "{ 'alice' }")},
        {"a variable in a protected path", panelProtect("htdocs/${APACHE_LOG_DIR}", "T", "{ 'alice' }")},
        {"a variable in a protected path of the module's request",
            vhostRequest("www.site.test", "128M", "htdocs/${APACHE_LOG_DIR}")},
        {"a variable in a redirect", panelDoc("www.site.test", "2", "https://x.test/${APACHE_RUN_USER}")},
        {"a variable in a redirect that keeps the path", panelDoc("www.site.test", "3", "https://x.test/${A}/*")},
        {"a variable in a proxy target", panelDoc("www.site.test", "4", "http://back.test/${APACHE_PID_FILE}/")},
        {"a variable in a document root", panelDoc("www.site.test", "1", "htdocs/${APACHE_LOG_DIR}")},
    };
    for (const auto& c : variables) {
        std::string answer =
            lua("QV.quintovale.proxy_hosts = { 'back.test' }\nanswer(QV.web.configureVHost(" + c.request + "))");
        EXPECT_EQ(answer.substr(0, 6), "false ") << c.what << ": " << answer;
        EXPECT_NE(answer.find("Apache would replace"), std::string::npos) << c.what << ": " << answer;
    }
    EXPECT_EQ(readFile(vhost), vhostBefore);
    EXPECT_EQ(readFile(pool), poolBefore);
    EXPECT_EQ(readFile(mainConf), mainBefore);
    EXPECT_EQ(readFile(defaultCrt), crtBefore);
    EXPECT_EQ(get("/").second, user.name() + " 128M\n");

    // Without a certificate the server-wide file holds no TLS host and the
    // site goes on.
    EXPECT_EQ(lua("answer(QV.web.configure({ server = 'apache', revision = 2, interfaces = { '127.0.0.1:80' } }))"),
        "true nil");
    EXPECT_EQ(readFile(mainConf).find("SSLEngine"), std::string::npos) << readFile(mainConf);
    EXPECT_TRUE(serves("/", user.name() + " 128M\n"));
}

TEST_F(WebConfig, ConfigurationTheCheckerRefusesLeavesTheOldOneServing)
{
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n"));
    const std::string vhost = svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf");
    const std::string before = readFile(vhost);

    // A web space whose home Apache cannot take: a server-wide file
    // breaks the whole configuration, so the checker refuses the set.
    std::ofstream(svc.path("/etc/apache2/conf-enabled/broken.conf")) << "NoSuchDirective on\n";
    std::string answer = lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "96M") + "))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_NE(answer.find("NoSuchDirective"), std::string::npos) << answer;
    EXPECT_EQ(readFile(vhost), before);
    EXPECT_NE(readFile(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf")).find("128M"),
        std::string::npos);
    EXPECT_EQ(get("/").second, user.name() + " 128M\n");

    // PHP-FPM's checker: a pool setting it does not know.
    std::filesystem::remove(svc.path("/etc/apache2/conf-enabled/broken.conf"));
    std::ofstream(svc.path("/etc/php/8.2/fpm/pool.d/zz-broken.conf")) << "[zz]\nno_such_key = 1\n";
    answer = lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "96M") + "))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_NE(answer.find("no_such_key"), std::string::npos) << answer;
    EXPECT_NE(readFile(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf")).find("128M"),
        std::string::npos);
    std::filesystem::remove(svc.path("/etc/php/8.2/fpm/pool.d/zz-broken.conf"));
    EXPECT_EQ(get("/").second, user.name() + " 128M\n");
}

// PHP-FPM's reload waits for the old image's workers to end: one busy
// with a request is told to end at once (Debian's process_control_timeout
// of 0) and its request is cut; one that does not end when told (stopped
// here, as a worker with its signals blocked behaves) was killed by the
// master only a second later, the site serving the old settings all that
// time. In both the worker is gone before the master's last measure: its
// debug log names every signal it sends, so a KILL of its own shows that
// it had to wait for it (a bound on the time, wide enough for a loaded
// host, could not tell the two apart).
TEST_F(WebConfig, AnOldPhpWorkerThatDoesNotEndDoesNotHoldUpTheNewSettings)
{
    const std::string fpmConf = svc.path("/etc/php/8.2/fpm/php-fpm.conf");
    std::string global = readFile(fpmConf);
    const std::string section = "[global]\n";
    const size_t at = global.find(section);
    ASSERT_NE(at, std::string::npos) << global;
    global.insert(at + section.size(), "log_level = debug\n");
    std::ofstream(fpmConf) << global;
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "256M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 256M\n"));
    const std::string marks = home + "/marks";
    std::filesystem::create_directories(marks);
    const passwd* pw = ::getpwnam(user.name().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(marks.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::ofstream(home + "/htdocs/slow.php")
        << "<?php file_put_contents('" << marks << "/slow', getmypid()); sleep(20); echo \"slow\\n\";\n";
    const std::string log = svc.path("/var/log/php/php8.2-fpm.log");

    struct Row {
        const char* what;
        bool stopped;
        const char* limit;
    };
    for (const Row& row : {Row{"busy with a request", false, "192M"}, Row{"busy and stopped", true, "160M"}}) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(marks + "/slow");
        std::pair<std::string, std::string> slowAnswer;
        std::thread slow([&] { slowAnswer = get("/slow.php"); });
        ASSERT_TRUE(waitUntil([&] { return !readFile(marks + "/slow").empty(); }));
        const int worker = std::atoi(readFile(marks + "/slow").c_str());
        if (row.stopped) {
            ASSERT_EQ(::kill(worker, SIGSTOP), 0);
        }

        const size_t logged = readFile(log).size();
        std::string answer;
        std::thread change([&] {
            answer = lua("answer(QV.web.vhostConfig(" + vhostRequest("www.site.test", row.limit) + "))");
        });
        const bool reloading =
            waitUntil([&] { return readFile(log).find("Reloading in progress", logged) != std::string::npos; });
        const bool served = waitUntil([&] { return get("/").second == user.name() + " " + row.limit + "\n"; });
        change.join();
        slow.join();
        const std::string since = readFile(log).substr(logged);
        const std::string child = " to child " + std::to_string(worker) + "\n";
        EXPECT_TRUE(reloading) << since;
        EXPECT_EQ(answer, "true nil");
        EXPECT_TRUE(served);
        EXPECT_NE(since.find("sending signal 15 SIGTERM" + child), std::string::npos) << since;
        EXPECT_EQ(since.find("sending signal 9 SIGKILL" + child), std::string::npos) << since;
        EXPECT_NE(slowAnswer.second, "slow") << "the request in flight was answered in full";
    }
}

// A reloading PHP-FPM master removes its PID file as it re-executes and
// writes it again a moment later, alive all along (started as a daemon,
// its forked child writes it). A reload that ended in that moment, or a
// change that came then, found no master and started a second one on the
// same sockets ("Another FPM instance seems to already listen"), and the
// change failed. The moment is held here: the PID file missing or empty
// while the master runs. Then reloads back to back, each free to end at
// once, the pools being unchanged.
TEST_F(WebConfig, APhpMasterBetweenItsPidFilesIsReloadedNotStartedTwice)
{
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n"));
    const std::string log = svc.path("/var/log/php/php8.2-fpm.log");
    const std::string pidFile = svc.path("/run/php/php8.2-fpm.pid");
    const std::string config = svc.path("/etc/php/8.2/fpm/php-fpm.conf");
    // Masters of this root's configuration: PHP-FPM processes whose parent
    // is none (a worker's is its master). A master that forks itself off
    // as a daemon is two for a moment.
    auto masters = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string proc = entry.path().string();
            if (readFile(proc + "/comm").rfind("php-fpm", 0) != 0 ||
                readFile(proc + "/cmdline").find(config) == std::string::npos)
                continue;
            const std::string stat = readFile(proc + "/stat");
            const size_t end = stat.rfind(") ");
            const std::string parent =
                end == std::string::npos ? "" : stat.substr(end + 4, stat.find(' ', end + 4) - end - 4);
            count += readFile("/proc/" + parent + "/comm").rfind("php-fpm", 0) == 0 ? 0 : 1;
        }
        return count;
    };
    struct Row {
        const char* what;
        void (*hold)(const std::string& pidFile);
        int reloads;
    };
    for (const Row& row : {
             Row{"the PID file missing", [](const std::string& f) { std::filesystem::remove(f); }, 1},
             Row{"the PID file empty", [](const std::string& f) { std::ofstream{f, std::ios::trunc}; }, 1},
             Row{"reloads back to back", [](const std::string&) {}, 100},
         }) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(waitUntil([&] { return masters() == 1 && std::atoi(readFile(pidFile).c_str()) > 0; }));
        const size_t logged = readFile(log).size();
        row.hold(pidFile);
        EXPECT_EQ(lua("local fpm = require('phpfpm')\n"
                      "for _ = 1, " + std::to_string(row.reloads) + " do\n"
                      "    local ok, err = fpm.reload()\n"
                      "    if not ok then answer(false, err) return end\n"
                      "end\n"
                      "answer(true)"),
            "true nil");
        const std::string since = readFile(log).substr(logged);
        EXPECT_NE(since.find("Reloading in progress"), std::string::npos) << since;
        EXPECT_EQ(since.find("Another FPM instance"), std::string::npos) << since;
        EXPECT_TRUE(waitUntil([&] { return masters() == 1; })) << masters();
        EXPECT_GT(std::atoi(readFile(pidFile).c_str()), 0);
        EXPECT_EQ(get("/").second, user.name() + " 128M\n");
    }
}

// Apache serves a name from the first host that carries it: a second web
// space that names another's host or alias is refused, its own files stay
// as they were, and the first keeps its site.
TEST_F(WebConfig, AHostNameOfAnotherWebSpaceIsRefused)
{
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n"));
    SystemUser intruder{"qvx"};
    const std::string theirHome = svc.path("/home/" + intruder.name());
    std::filesystem::create_directories(theirHome + "/htdocs");
    std::ofstream(theirHome + "/htdocs/index.php") << "<?php echo \"intruder\\n\";\n";
    auto request = [&](const std::string& servername, const std::string& aliases) {
        return "{ name = " + luaText(intruder.name()) + ", home = " + luaText(theirHome) +
            ", vhosts = { { servername = " + luaText(servername) + ", aliases = { " + aliases +
            " }, docroot = 'htdocs' } } }";
    };
    // The first web space also answers for every name below wild.test.
    const std::string first = "{ name = " + luaText(user.name()) + ", home = " + luaText(home) +
        ", vhosts = { { servername = 'www.site.test', aliases = { 'site.test', '*.wild.test' }, docroot = 'htdocs' } } }";
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + first + "))"), "true nil");
    const std::string theirFile = svc.path("/etc/apache2/sites-enabled/qv-" + intruder.name() + ".conf");
    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + request("own.test", "") + "))"), "true nil");
    const std::string theirs = readFile(theirFile);
    struct Case {
        const char* what;
        std::string servername, aliases;
    } cases[] = {
        {"the other's server name", "www.site.test", ""},
        {"the other's alias, in capitals", "own.test", "'SITE.test'"},
        {"a wildcard over the other's name", "own.test", "'*.site.test'"},
        {"a name below the other's wildcard", "a.b.wild.test", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = lua("answer(QV.web.configureVHost(" + request(c.servername, c.aliases) + "))");
        EXPECT_EQ(answer.substr(0, 6), "false ") << c.what << ": " << answer;
        EXPECT_NE(answer.find("is already served by another web space"), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(readFile(theirFile), theirs) << c.what;
    }
    EXPECT_EQ(get("/").second, user.name() + " 128M\n");
    // Its own names again, and the first web space's change of its own.
    EXPECT_EQ(lua("answer(QV.web.configureVHost(" + request("own.test", "'www.own.test'") + "))"), "true nil");
    EXPECT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "96M") + "))"), "true nil");
    // Once the first web space is gone, its names are free.
    ASSERT_EQ(lua("answer(QV.web.disableVhostConfig({ name = " + luaText(user.name()) + " }))"), "true nil");
    EXPECT_EQ(lua("answer(QV.web.configureVHost(" + request("own.test", "'site.test'") + "))"), "true nil");
}

TEST_F(WebConfig, CrontabIsWrittenForTheUserAndHostileJobsAreRefused)
{
    const std::string tab = svc.path("/var/spool/cron/crontabs/" + user.name());
    ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) +
                  ", 'ops@site.test', { { min = '*/5', cmd = 'date +%s >> /tmp/x', id = 1 }, "
                  "{ hour = 3, cmd = 'php run.php', email = 'dev@site.test', id = 2 } }, false))"),
        "true nil");
    std::string text = readFile(tab);
    EXPECT_NE(text.find("MAILTO=\"ops@site.test\"\n*/5 * * * * date +\\%s >> /tmp/x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MAILTO=\"dev@site.test\"\n* 3 * * * php run.php\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(tab.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto pw = run({"/usr/bin/id", "-u", user.name()});
    EXPECT_EQ(std::to_string(st.st_uid) + "\n", pw.out);

    // Suspended: the crontab keeps no job.
    ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) + ", nil, { { cmd = 'true' } }, true))"), "true nil");
    EXPECT_EQ(readFile(tab).find("true\n"), std::string::npos);
    const std::string kept = readFile(tab);

    // Debian's cron drops a user's whole crontab over one line it cannot
    // read, and cuts a command at a "%" its backslash does not escape:
    // such jobs never reach the file. The lists are Lua text.
    for (const char* jobs : {"{ { cmd = 'true\\n* * * * * root sh' } }", "{ { min = '* * * * *', cmd = 'x' } }",
             "{ { min = '1\\n', cmd = 'x' } }", "{ { cmd = 'x', email = 'a@b\\nSHELL=/x' } }",
             "{ { min = '99', cmd = 'x' } }", "{ { min = 60, cmd = 'x' } }", "{ { hour = '24', cmd = 'x' } }",
             "{ { day = '0', cmd = 'x' } }", "{ { day = '32', cmd = 'x' } }", "{ { month = '13', cmd = 'x' } }",
             "{ { month = 'january', cmd = 'x' } }", "{ { dow = '8', cmd = 'x' } }", "{ { min = '*/0', cmd = 'x' } }",
             "{ { min = '5/10', cmd = 'x' } }", "{ { min = '1-60', cmd = 'x' } }", "{ { min = '1,', cmd = 'x' } }",
             "{ { min = ',1', cmd = 'x' } }", "{ { min = '**', cmd = 'x' } }", "{ { dow = 'mon/2', cmd = 'x' } }",
             "{ { cmd = '   ' } }", "{ { cmd = 'date +\\\\%s' } }", "{ { cmd = 'printf \\\\\\\\%s x' } }",
             "{ { cmd = 'php run.php' }, { cmd = ' ' } }"}) {
        std::string answer = lua("answer(QV.cron.update(" + luaText(user.name()) + ", nil, " + jobs + ", false))");
        EXPECT_EQ(answer.substr(0, 6), "false ") << jobs << ": " << answer;
    }
    EXPECT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) + ", 'x@y\\nSHELL=/bin/evil', {}, false))").substr(0, 6),
        "false ");
    EXPECT_EQ(lua("answer(QV.cron.update('../" + user.name() + "', nil, {}, false))").substr(0, 6), "false ");
    EXPECT_EQ(readFile(tab), kept);

    // The panel admits a job without a command: it has nothing to run and
    // costs the other jobs nothing.
    ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) + ", nil, { { cmd = '' }, { cmd = 'php run.php' } }, "
                  "false))"),
        "true nil");
    text = readFile(tab);
    EXPECT_NE(text.find("\n* * * * * php run.php\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("* * * * * \n"), std::string::npos) << text;

    // What cron reads, at the edges of each field, is written as given.
    ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) +
                  ", nil, { { min = '0-59/30', hour = '23', day = '1,31', month = 'jan-mar/2', dow = 'MON-fri', "
                  "cmd = 'a' }, { min = 59, hour = 0, day = '*/10', month = 'DEC', dow = '0,7', cmd = 'b' }, "
                  "{ min = '5-1', month = '12', dow = 'sun', cmd = 'echo a\\\\b 50% \\\\\\\\' } }, false))"),
        "true nil");
    text = readFile(tab);
    EXPECT_NE(text.find("\n0-59/30 23 1,31 jan-mar/2 MON-fri a\n59 0 */10 DEC 0,7 b\n"
                        "5-1 * * 12 sun echo a\\b 50\\% \\\\\n"),
        std::string::npos)
        << text;
    // The new file is staged under a hidden name of its own, which goes.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(svc.path("/var/spool/cron/crontabs")))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{user.name()});
}

// Debian's own crontab checker decides which commands cron reads: every
// command the script writes passes "crontab -n", and every one it refuses
// is a line the checker refuses too (one of these drops the whole crontab).
TEST_F(WebConfig, CronCommandsAreWrittenExactlyWhenCronReadsThem)
{
    const std::string tab = svc.path("/var/spool/cron/crontabs/" + user.name());
    const std::string probe = svc.path("/tmp/crontab-probe");
    std::filesystem::create_directories(svc.path("/tmp"));
    const auto cronReads = [](const std::string& file) {
        auto r = run({"/usr/bin/crontab", "-n", file});
        return std::make_pair(r.status == 0, r.out);
    };
    struct Case {
        const char* what;
        std::string cmd;
        bool written;
    } cases[] = {
        {"an ordinary command", "php run.php", true},
        {"an asterisk inside", "rm -f /tmp/cache/*", true},
        {"an asterisk first", "*/5 php run.php", false},
        {"an asterisk after blanks", "   *x", false},
        {"an asterisk alone", "*", false},
        {"998 bytes", std::string(998, 'a'), true},
        {"999 bytes", std::string(999, 'a'), false},
        {"499 percent signs, 998 bytes as written", std::string(499, '%'), true},
        {"500 percent signs, 1000 bytes as written", std::string(500, '%'), false},
        {"997 bytes and a percent sign", std::string(997, 'a') + "%", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user.name()) + ", nil, { { cmd = 'true' } }, false))"),
            "true nil");
        const std::string before = readFile(tab);
        const std::string answer =
            lua("answer(QV.cron.update(" + luaText(user.name()) + ", nil, { { cmd = " + luaText(c.cmd) + " } }, false))");
        if (c.written) {
            EXPECT_EQ(answer, "true nil");
            auto [reads, out] = cronReads(tab);
            EXPECT_TRUE(reads) << out << readFile(tab).substr(0, 300);
        } else {
            EXPECT_EQ(answer.substr(0, 6), "false ") << answer.substr(0, 300);
            EXPECT_EQ(readFile(tab), before);
            // The line as cron would have had it, "%" escaped.
            std::string escaped;
            for (char ch : c.cmd)
                escaped += ch == '%' ? std::string("\\%") : std::string(1, ch);
            std::ofstream(probe, std::ios::trunc) << "* * * * * " << escaped << "\n";
            auto [reads, out] = cronReads(probe);
            EXPECT_FALSE(reads) << out;
        }
    }
}

} // namespace

namespace {

// By default the main script records nothing, and a web or cron command
// that no module provides answers failure, not success. The
// backup service's set-up asks the agent whether the backup daemon is
// logged in: outside an agent it cannot know, and says so.
TEST(MainScript, UnknownCommandsFailInsteadOfAnsweringSuccess)
{
    testsupport::TempDir dir;
    const std::string script = dir / "t.lua";
    std::ofstream(script) << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                          << "print('RESULT', QV.web.whatever('web1'))\n"
                          << "print('RESULT', QV.cron.whatever())\n"
                          << "print('INSTALL', QV.backup.install(nil))\n";
    auto r = testsupport::run({"/usr/bin/env", "-i", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
    EXPECT_NE(r.out.find("RESULT\tfalse\tunknown command QV.web.whatever\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RESULT\tfalse\tunknown command QV.cron.whatever\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INSTALL\tfalse\tthe backup service is set up by the agent only\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(QV_LUA_SOURCE_DIR "/quintovale.journal"));
}

// The panel's host document: each host by its full name, served from its
// document root or redirected, the "/*" ending keeping the request's path;
// a site-builder site's host from the directory its builder publishes to.
TEST_F(WebConfig, ThePanelsHostDocumentServesAndRedirects)
{
    const std::string published = home + "/apps/builder/Ab3dE9";
    std::filesystem::create_directories(published);
    for (const std::string& d : std::vector<std::string>{home + "/apps", home + "/apps/builder", published})
        ::chmod(d.c_str(), 0755);
    std::ofstream(published + "/index.html") << "built\n";
    const std::string doc = "{ cmd = 'update', name = 'contract', user = " + luaText(user.name()) + ", path = " + luaText(home) +
        ", vhosts = { { server = 'apache', ssl = false, ipgroup = 'shared', ips = { '127.0.0.1' }, domains = {"
        " ['www.site.test'] = { type = 1, dest = 'htdocs' },"
        " ['old.site.test'] = { type = 2, dest = 'https://www.site.test/*' },"
        " ['tmp.site.test'] = { type = 3, dest = 'https://example.org/landing' },"
        " ['sb.site.test'] = { type = 7, dest = 'apps/builder/Ab3dE9' } } } } }";
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc + "))"), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        auto [code, text] = get("/");
        return code == "200" && text.rfind(user.name() + " ", 0) == 0;
    })) << get("/").second;
    const std::string port = std::to_string(svc.httpPort());
    auto head = [&](const std::string& host, const std::string& path) {
        auto r = run({"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null", "--resolve", host + ":" + port + ":127.0.0.1",
            "-w", "%{http_code} %{redirect_url}", "http://" + host + ":" + port + path});
        return r.out;
    };
    EXPECT_EQ(head("old.site.test", "/a/b?c=1"), "301 https://www.site.test/a/b?c=1");
    EXPECT_EQ(head("tmp.site.test", "/anything"), "302 https://example.org/landing");
    auto r = run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", "sb.site.test:" + port + ":127.0.0.1",
        "http://sb.site.test:" + port + "/"});
    EXPECT_EQ(r.out, "built\n");
    // The rest of the web space is not part of the site.
    EXPECT_EQ(head("sb.site.test", "/../htdocs/index.php").substr(0, 3), "404");
    // Without hosts the web space's file holds none, and the names go.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig({ name = 'contract', user = " + luaText(user.name()) + ", path = " + luaText(home) +
                  " }))"),
        "true nil");
    EXPECT_TRUE(RealService::eventually([&] { return head("old.site.test", "/a") != "301 https://www.site.test/a"; }));
}

// A web space its provider suspended answers the suspension on every host
// (plain pages, scripts and redirects alike), its PHP pool stops, and the
// next document without the suspension serves it again. CGI programs and
// server-side includes run only where the contract has them.
TEST_F(WebConfig, ASuspendedWebSpaceIsNotServedAndCgiAndSsiFollowTheContract)
{
    std::ofstream(home + "/htdocs/hello.cgi") << "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\ncgi as %s\\n' "
                                                 "\"$(/usr/bin/id -un)\"\n";
    ::chmod((home + "/htdocs/hello.cgi").c_str(), 0755);
    std::ofstream(home + "/htdocs/page.shtml") << "<!--#echo var=\"DOCUMENT_NAME\" -->"
                                                  "<!--#exec cmd=\"/usr/bin/id -un\" -->\n";
    run({"/bin/chown", "-R", user.name() + ":" + user.name(), home});
    const std::string port = std::to_string(svc.httpPort());
    auto answer = [&](const std::string& host, const std::string& path) {
        auto r = run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1", "-w",
            "\n%{http_code}", "http://" + host + ":" + port + path});
        return r.out;
    };
    auto doc = [&](const std::string& features) {
        return "{ cmd = 'update', name = 'contract', user = " + luaText(user.name()) + ", path = " + luaText(home) +
            ", hasPHP = 4, " + features + ", phpini = { memory_limit = { value = '64M', t = 'i' },"
            " precision = { value = '10', t = 'i', o = true } }, vhosts = { {"
            " server = 'apache', ssl = false, domains = {"
            " ['www.site.test'] = { type = 1, dest = 'htdocs', php = 'php82' },"
            " ['old.site.test'] = { type = 2, dest = 'https://www.site.test/*' } } } } }";
    };
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf");
    const std::string socket = svc.path("/run/php/qv-" + user.name() + ".sock");

    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc("suspended = false, hasCGI = true, hasSSI = true") + "))"),
        "true nil");
    EXPECT_TRUE(serves("/", user.name() + " 64M\n")) << get("/").second;
    // A setting the customer may change is a default its scripts override.
    const std::string poolText = readFile(pool);
    EXPECT_NE(poolText.find("php_value[precision] = \"10\""), std::string::npos) << poolText;
    EXPECT_NE(poolText.find("php_admin_value[memory_limit] = \"64M\""), std::string::npos) << poolText;
    EXPECT_EQ(answer("www.site.test", "/hello.cgi"), "cgi as " + user.name() + "\n\n200");
    // #exec runs because the contract may run programs anyway.
    EXPECT_EQ(answer("www.site.test", "/page.shtml"), "page.shtml" + user.name() + "\n\n\n200");

    // Suspended: the same answer everywhere, no pool.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc("suspended = true, hasCGI = true, hasSSI = true") + "))"),
        "true nil");
    for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{
             {"www.site.test", "/"}, {"www.site.test", "/index.php"}, {"www.site.test", "/hello.cgi"},
             {"www.site.test", "/page.shtml"}, {"old.site.test", "/a"}}) {
        SCOPED_TRACE(host + path);
        EXPECT_TRUE(RealService::eventually([&] {
            return answer(host, path) == "This web site is suspended.\n503";
        })) << answer(host, path);
    }
    EXPECT_FALSE(std::filesystem::exists(pool));
    EXPECT_TRUE(RealService::eventually([&] { return !std::filesystem::exists(socket); }));

    // Active again, without CGI and with includes that run no program.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc("suspended = false, hasCGI = false, hasSSI = true") + "))"),
        "true nil");
    EXPECT_TRUE(serves("/", user.name() + " 64M\n")) << get("/").second;
    const std::string redirect = answer("old.site.test", "/a");
    EXPECT_EQ(redirect.substr(redirect.size() - 4), "\n301") << redirect;
    // A program that does not run is not handed out as text either.
    const std::string script = answer("www.site.test", "/hello.cgi");
    EXPECT_EQ(script.find("cgi as"), std::string::npos) << script;
    EXPECT_EQ(script.substr(script.size() - 4), "\n403") << script;
    const std::string page = answer("www.site.test", "/page.shtml");
    EXPECT_EQ(page.rfind("page.shtml", 0), 0u) << page;
    EXPECT_EQ(page.find(user.name() + "\n"), std::string::npos) << page;

    // Neither: the page is sent as it is, its directives unread.
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc("suspended = false, hasCGI = false, hasSSI = false") + "))"),
        "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return answer("www.site.test", "/page.shtml").find("<!--#echo") != std::string::npos;
    })) << answer("www.site.test", "/page.shtml");

    // A runtime this server does not have is refused, and the site stays.
    const std::string other = lua("answer(QV.web.vhostConfig({ cmd = 'update', name = 'contract', user = " +
        luaText(user.name()) + ", path = " + luaText(home) + ", vhosts = { { server = 'apache', ssl = false, "
        "domains = { ['www.site.test'] = { type = 1, dest = 'htdocs', php = 'php56' } } } } }))");
    EXPECT_EQ(other.rfind("false ", 0), 0u) << other;
    EXPECT_NE(other.find("php56"), std::string::npos) << other;
    EXPECT_TRUE(serves("/", user.name() + " 64M\n")) << get("/").second;
}

// An installed application is served from its installation's directory
// (with the document root the installer named) and runs its scripts; a
// minisite's files are served but a script among them is not run. A
// destination that leaves the applications' directory changes nothing.
TEST_F(WebConfig, ApplicationAndMinisiteHostsServeTheirOwnDirectories)
{
    std::filesystem::create_directories(home + "/apps/blog/public");
    std::filesystem::create_directories(home + "/mini");
    for (const std::string& d : {home + "/apps", home + "/apps/blog", home + "/apps/blog/public", home + "/mini"})
        ::chmod(d.c_str(), 0755);
    std::ofstream(home + "/apps/blog/public/index.php") << "<?php echo 'blog of ', posix_getpwuid(posix_geteuid())['name'];\n";
    std::ofstream(home + "/mini/index.html") << "mini page\n";
    std::ofstream(home + "/mini/run.php") << "<?php echo 'ran';\n";
    auto doc = [&](const std::string& appDest) {
        return "{ name = 'contract', user = " + luaText(user.name()) + ", path = " + luaText(home) +
            ", vhosts = { { server = 'apache', ssl = false, ipgroup = 'shared', ips = { '127.0.0.1' }, domains = {"
            " ['blog.site.test'] = { type = 5, dest = " + appDest + " },"
            " ['mini.site.test'] = { type = 8, dest = 'mini' } } } } }";
    };
    ASSERT_EQ(lua("answer(QV.web.vhostConfig(" + doc("'blog/public'") + "))"), "true nil");
    const std::string port = std::to_string(svc.httpPort());
    auto fetch = [&](const std::string& host, const std::string& path) {
        return run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1", "-w",
            " %{http_code}", "http://" + host + ":" + port + path}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return fetch("blog.site.test", "/") == "blog of " + user.name() + " 200"; }))
        << fetch("blog.site.test", "/");
    EXPECT_EQ(fetch("mini.site.test", "/"), "mini page\n 200");
    const std::string script = fetch("mini.site.test", "/run.php");
    EXPECT_EQ(script.find("ran"), std::string::npos) << script;
    EXPECT_EQ(script.find("<?php"), std::string::npos) << script;

    const std::string before = readFile(svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf"));
    for (const char* dest : {"'../htdocs'", "'..'", "''", "nil", "'blog/../../htdocs'"}) {
        const std::string answer = lua("answer(QV.web.vhostConfig(" + doc(dest) + "))");
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << dest << ": " << answer;
    }
    EXPECT_EQ(readFile(svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf")), before);
}

// The lines of a file that are not comments.
std::vector<std::string> sysconfigEntries(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

// The cron access list: exactly root and the web spaces' users; a list with
// one bad login changes nothing at all, and the host's own deny list stays.
TEST_F(WebConfig, CronAccessListHoldsRootAndTheWebSpacesAndHostileListsChangeNothing)
{
    const std::string allow = svc.path("/etc/cron.allow");
    std::filesystem::create_directories(svc.path("/etc"));
    std::ofstream(svc.path("/etc/cron.deny")) << "guest\n";
    const std::string reported = "local t = QV.quintovale.getSysconfig('sysconfig.web') "
                                 "answer(t.QV_CFGVERSION, next(t) == nil)";
    EXPECT_EQ(lua(reported), "nil true");

    ASSERT_EQ(lua("answer(QV.web.updateSysconfig({ cfgversion = 1, users = { 'web2', 'web1', 'root', 'web1' } }))"),
        "true nil");
    const std::vector<std::string> expected{"root", "web1", "web2"};
    EXPECT_EQ(sysconfigEntries(allow), expected);
    EXPECT_EQ(readFile(svc.path("/etc/cron.deny")), "guest\n");
    EXPECT_EQ(lua(reported), "1 false");

    const std::string requests[] = {
        "{ cfgversion = 1, users = { 'web3', 'web1\\nevil' } }",
        "{ cfgversion = 1, users = { '../etc/passwd' } }",
        "{ cfgversion = 1, users = { 'web3', 'bad name' } }",
        "{ cfgversion = 1, users = { 'web3', 5 } }",
        "{ cfgversion = 1, users = { 'web3', x = 'web4' } }",
        "{ cfgversion = 1, users = { '" + std::string(33, 'a') + "' } }",
        "{ cfgversion = 1, users = 'web3' }",
        "{ cfgversion = 1 }",
        "{ cfgversion = 3 }",
        "{ cfgversion = 0, users = { 'web3' } }",
        "{ cfgversion = 'x' }",
        "'not a table'",
    };
    for (const std::string& req : requests) {
        SCOPED_TRACE(req);
        EXPECT_EQ(lua("answer(QV.web.updateSysconfig(" + req + "))").substr(0, 6), "false ");
        EXPECT_EQ(sysconfigEntries(allow), expected);
    }
    EXPECT_EQ(lua(reported), "1 false");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/logrotate.d/quintovale-web")));

    // Once the list is managed a new web space joins it and a removed one
    // leaves it; the others stay.
    const std::string name = "qvc" + std::to_string(std::random_device()() % 1000000);
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(name) + "))").substr(0, 5), "true ");
    EXPECT_EQ(sysconfigEntries(allow), (std::vector<std::string>{"root", name, "web1", "web2"}));
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(name) + "))"), "true nil");
    run({"/usr/sbin/userdel", "-f", name});
    EXPECT_EQ(sysconfigEntries(allow), expected);
}

// Each web space's sites log their errors to a file of their own, outside
// the web space; the rotation file passes logrotate's own reading, and a
// real rotation makes Apache write to a fresh file.
TEST_F(WebConfig, SiteErrorsGoToTheirOwnLogWhichLogrotateRotates)
{
    ASSERT_EQ(lua("answer(QV.web.updateSysconfig({ cfgversion = 2 }))"), "true nil");
    const std::string rotate = svc.path("/etc/logrotate.d/quintovale-web");
    ASSERT_TRUE(std::filesystem::exists(rotate));
    EXPECT_EQ(lua("answer(QV.quintovale.getSysconfig('sysconfig.web').QV_CFGVERSION)"), "2 nil");
    // A step asked again keeps the version reached.
    ASSERT_EQ(lua("answer(QV.web.updateSysconfig({ cfgversion = 1, users = {} }))"), "true nil");
    EXPECT_EQ(lua("answer(QV.quintovale.getSysconfig('sysconfig.web').QV_CFGVERSION)"), "2 nil");

    ASSERT_EQ(lua("answer(QV.web.configureVHost(" + vhostRequest("www.site.test", "128M") + "))"), "true nil");
    ASSERT_TRUE(serves("/", user.name() + " 128M\n")) << get("/").second;
    auto hash = run({"/usr/bin/htpasswd", "-nbB", "alice", "pw"});
    ASSERT_EQ(hash.status, 0) << hash.out;
    const std::string bcrypt = hash.out.substr(hash.out.find(':') + 1, hash.out.find('\n') - hash.out.find(':') - 1);
    ASSERT_EQ(lua("answer(QV.web.updatePasswd({ cmd = 'update', account = " + luaText(user.name()) +
                  ", path = 'htdocs/private', users = { alice = " + luaText(bcrypt) + " } }))"),
        "true nil");
    const std::string log = svc.path("/var/log/apache2/quintovale/" + user.name() + "/error.log");
    // A login the site does not know is an error of the site.
    auto logged = [&](const std::string& path) {
        return RealService::eventually([&] {
            get("/private/", "mallory:nope");
            return readFile(path).find("mallory") != std::string::npos;
        });
    };
    ASSERT_TRUE(logged(log)) << readFile(log);

    const std::string state = svc.path("/logrotate.state");
    auto r = run({"/usr/sbin/logrotate", "-f", "-s", state, rotate});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(readFile(log + ".1").find("mallory"), std::string::npos);
    EXPECT_TRUE(logged(log)) << readFile(log);
}

} // namespace

} // namespace webconfig_test

namespace {

// The panel's crash-report switch as the host keeps it: a marker file under
// the scripts' root, made once, removed once; data without the switch, or
// with another type, changes nothing.
TEST(MainScript, PanelSettingsKeepTheCrashReportMarker)
{
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root);
    const std::string marker = root + "/etc/quintovale/.sendCrashReports";
    const bool hostMarked = std::filesystem::exists("/etc/quintovale/.sendCrashReports");
    struct Case {
        const char* what;
        const char* call;
        const char* result;
        bool marked;
    } cases[] = {
        {"nothing to do", "{}", "true", false},
        {"off without a marker", "{ crashReportEnabled = false }", "true", false},
        {"on", "{ crashReportEnabled = true }", "true", true},
        {"on again", "{ crashReportEnabled = true }", "true", true},
        {"a string is no switch", "{ crashReportEnabled = 'no' }", "false\tcrashReportEnabled must be a boolean", true},
        {"off", "{ crashReportEnabled = false }", "true", false},
    };
    for (const Case& c : cases) {
        const std::string script = dir / "t.lua";
        // qvlua keeps no QV_LUA_ROOT of its environment: the root is set
        // before the main script reads it.
        std::ofstream(script) << "QV.quintovale.root = '" << root << "'\n"
                              << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << "print('RESULT', QV.panel.settings(" << c.call << "))\n"
                              << "print('NOW', QV.panel.getSettings().crashReportEnabled)\n";
        auto r = testsupport::run({"/usr/bin/env", "-i", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
        EXPECT_NE(r.out.find(std::string("RESULT\t") + c.result + "\n"), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(std::filesystem::is_regular_file(marker), c.marked) << c.what;
        EXPECT_NE(r.out.find(std::string("NOW\t") + (c.marked ? "true" : "false")), std::string::npos) << r.out;
        if (c.marked) {
            EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
    }
    // This host's own marker is not the test's to touch.
    EXPECT_EQ(std::filesystem::exists("/etc/quintovale/.sendCrashReports"), hostMarked);
}

} // namespace
