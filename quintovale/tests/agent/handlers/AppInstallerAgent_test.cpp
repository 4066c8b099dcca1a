// The agent's application installer commands, sent by a stand-in panel
// over the agent's real control connection. The installers are PHP
// programs of this test tree, fetched over HTTPS from a repository of the
// test's own CA and run by Debian's php-cli as a web-space user; the
// application they install keeps its data in the suite's MariaDB server,
// and Debian's Apache with PHP-FPM serves its page from the installation.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"
#include "TestUser.h"
#include "lua/StockWeb.h"

#include "MariaDbTestServer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace appinstalleragent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;
using testsupport::readFile;
using testsupport::run;

const std::string kData = std::string(QV_TEST_SOURCE_DIR) + "/data/appinstaller/";

// An HTTPS server of a directory on a free loopback port, with the
// certificate given; prints its port first.
const char* const kRepoServer = R"(
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

class AppInstallerAgent : public ServiceTest {
protected:
    static void SetUpTestSuite()
    {
        // The system user the "download" verb runs as (one of the product's
        // own users, which the host may keep).
        testsupport::waitUntil([] {
            if (!::getpwnam("quintovale"))
                run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", "quintovale"});
            return ::getpwnam("quintovale") != nullptr;
        });
    }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // The web-space user reads the installer cache below it.
        ::chmod(tmp.path().c_str(), 0755);
        const std::string d = tmp / "pki";
        std::filesystem::create_directories(d);
        const std::string made = testsupport::makeLoopbackPki(d, "Repository Test CA");
        ASSERT_EQ(made, "");
        std::filesystem::create_directories(tmp / "repo");
        for (const char* name : {"tinyapp", "slow", "flood", "scripted"})
            publish(name);
        std::ofstream(tmp / "repo.py") << kRepoServer;
        repoServer = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", tmp / "repo.py", tmp / "repo", d + "/srv.pem", d + "/srv.key"});
        repo = "https://127.0.0.1:" + std::to_string(repoServer->port()) + "/";

        journalScripts(QV_LUA_SCRIPT);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c",
                      writeConfig("server = socket:" + tmp / "panel.sock" + "\napp_installer_cache = "
                                  + tmp / "cache/installer" + "\napp_data_cache = " + tmp / "cache/downloads"
                                  + "\napp_repository = " + repo + "\napp_repository_ca = " + d + "/ca.pem\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << log();
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        repoServer.reset();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
    }

    // The installer gzip-compressed in the repository; its SHA-1 digest.
    std::string publish(const std::string& name)
    {
        std::filesystem::copy_file(kData + name + ".php", tmp / ("repo/" + name),
                                   std::filesystem::copy_options::overwrite_existing);
        auto z = run({"/usr/bin/gzip", "-kf", tmp / ("repo/" + name)});
        EXPECT_EQ(z.status, 0) << z.out;
        auto s = run({"/usr/bin/sha1sum", tmp / ("repo/" + name)});
        digests[name] = s.out.substr(0, 40);
        return digests[name];
    }

    std::string log() const { return readFile(tmp / "quintovale.log"); }

    // The first answer packet `cmd` that comes after `from` and fits.
    Packet answer(const std::string& cmd, size_t from, const std::function<bool(const Packet&)>& fits = nullptr,
                  double seconds = 90)
    {
        Packet p;
        EXPECT_TRUE(
            panel->waitFor([&](const Packet& q) { return q.cmd == cmd && (!fits || fits(q)); }, &p, seconds, from))
            << cmd << "\n"
            << log();
        return p;
    }
    // Every packet `cmd` from `from` on that fits, once there are `n`.
    std::vector<Packet> answers(const std::string& cmd, size_t from, size_t n,
                                const std::function<bool(const Packet&)>& fits, double seconds = 60)
    {
        std::vector<Packet> out;
        auto take = [&] {
            out.clear();
            const auto all = panel->packets();
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].cmd == cmd && fits(all[i]))
                    out.push_back(all[i]);
            return out.size() >= n;
        };
        EXPECT_TRUE(testsupport::waitUntil(take, seconds)) << cmd << "\n" << log();
        return out;
    }
    // Sends a command and waits for its answer packet `reply` about appid.
    json ask(const std::string& cmd, const json& data, const std::string& reply, uint32_t task = 0)
    {
        const size_t from = panel->count();
        EXPECT_TRUE(panel->send(cmd, data, task));
        const json appid = data.value("appid", json(nullptr));
        return answer(reply, from, [&](const Packet& p) { return p.data.value("appid", json(nullptr)) == appid; }).data;
    }

    json getvars(const std::string& name, const std::string& user, const std::string& sha1 = "",
                 const std::string& lang = "de")
    {
        const size_t from = panel->count();
        EXPECT_TRUE(panel->send("wai.getvars.request",
                                {{"repo", repo},
                                 {"name", name},
                                 {"sha1", sha1.empty() ? digests[name] : sha1},
                                 {"user", user},
                                 {"lang", lang}},
                                ++task));
        return answer("wai.getvars.response", from).data;
    }

    // A web space of a test user below a private root, as the account
    // scripts lay it out: the home, its tmp (the web server's group) and
    // logs.
    std::string webSpace(const TestUser& user, const std::string& base)
    {
        const std::string home = base + "/home/" + user.name;
        for (const char* d : {"", "/tmp", "/logs"}) {
            std::filesystem::create_directories(home + d);
            ::chown((home + d).c_str(), user.uid, user.gid);
            ::chmod((home + d).c_str(), 0755);
        }
        ::chown((home + "/tmp").c_str(), user.uid, ::getgrnam("www-data")->gr_gid);
        return home;
    }

    std::unique_ptr<testsupport::PeerProcess> repoServer;
    std::unique_ptr<FakePanel> panel;
    std::map<std::string, std::string> digests;
    std::string repo;
    uint32_t task = 100;
};

std::string modeOf(const std::string& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    char text[32];
    snprintf(text, sizeof text, "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return text;
}

// The road of one application: its variables, its data, its installation
// into a web space with the database the panel made, its page served by
// Apache with PHP-FPM from the installation, and its removal.
TEST_F(AppInstallerAgent, TheInstalledApplicationServesFromItsDatabaseAndItsRemovalTakesItsFiles)
{
    // The user outlives the daemons that run as it.
    TestUser user("qvapp");
    RealService svc;
    stockweb::StockWeb web(svc, true);
    ASSERT_EQ(web.configure(), "true nil");
    const std::string home = webSpace(user, svc.root());

    // The variable query fetches the installer over HTTPS and answers under
    // the request's own task id.
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("wai.getvars.request",
                            {{"repo", repo.substr(0, repo.size() - 1)},
                             {"name", "tinyapp"},
                             {"sha1", digests["tinyapp"]},
                             {"user", user.name},
                             {"lang", "de"},
                             {"reqid", 7}},
                            9));
    Packet vars = answer("wai.getvars.response", from);
    EXPECT_EQ(vars.taskId, 7u);
    EXPECT_EQ(vars.data, json::parse(R"({"data": {"name": "tinyapp", "vars": [
        {"name": "SITE_TITLE", "type": "text", "regex": "^.{1,40}$", "title": "Site title",
         "description": "Shown on every page", "default": "My site"},
        {"name": "ADMIN_MAIL", "type": "email", "title": "Administrator's address"}]}, "status": true})"));
    EXPECT_EQ(modeOf(tmp / "cache/installer/tinyapp"), "664 0:0");

    EXPECT_EQ(
        ask("wai.download.request", {{"name", "tinyapp"}, {"lang", "de"}, {"appid", 42}}, "wai.download.response"),
        json::parse(R"({"appid": 42, "status": true})"));

    // The panel makes the application's database and login.
    const std::string prefix = "qvapp" + std::to_string(::getpid());
    const auto& db = mariadbtest::server();
    mariadbtest::RawConnection root("", true);
    auto drop = [&root, prefix] {
        root.exec("DROP DATABASE IF EXISTS " + prefix);
        root.exec("DROP USER IF EXISTS '" + prefix + "'@'%'");
    };
    drop();
    // Gone at the end whatever failed.
    std::shared_ptr<void> dropAtEnd(nullptr, [&drop](void*) { drop(); });
    root.exec("CREATE DATABASE " + prefix);
    root.exec("CREATE USER '" + prefix + "'@'%' IDENTIFIED BY 'App-Secret-1'");
    root.exec("GRANT ALL ON " + prefix + ".* TO '" + prefix + "'@'%'");

    json installed = ask(
        "wai.install.request",
        {{"appid", 42},
         {"user", user.name},
         {"home", home},
         {"appname", "blog"},
         {"name", "tinyapp"},
         {"lang", "de"},
         {"dbhost", "127.0.0.1:" + std::to_string(db.port)},
         {"dbname", prefix},
         {"dblogin", prefix},
         {"dbpasswd", "App-Secret-1"},
         {"vars", {{"SITE_TITLE", "Hello from MariaDB"}, {"QV_DOMAIN", "blog.site.test"}, {"QV_PHP", "/bin/false"}}}},
        "wai.install.response");
    ASSERT_EQ(installed.value("status", false), true) << installed.dump() << log();
    EXPECT_EQ(installed["admin_url"], "http://blog.site.test/admin");
    EXPECT_EQ(installed["docroot"], "public");
    EXPECT_EQ(installed["runas"], user.name + ":" + user.name);
    // Exactly the listed entries: nothing of the agent's own environment,
    // and the agent's interpreter whatever the variables said.
    EXPECT_EQ(json::parse(installed["env"].get<std::string>()),
              json({{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/X11R6/bin"},
                    {"QV_LANG", "de"},
                    {"QV_SRC", tmp / "cache/downloads"},
                    {"QV_DST", home + "/apps/blog"},
                    {"QV_RUN_AS_USER", "1"},
                    {"QV_MYSQL_HOST", "127.0.0.1:" + std::to_string(db.port)},
                    {"QV_MYSQL_DB", prefix},
                    {"QV_MYSQL_USER", prefix},
                    {"QV_MYSQL_PW", "App-Secret-1"},
                    {"SITE_TITLE", "Hello from MariaDB"},
                    {"QV_DOMAIN", "blog.site.test"},
                    {"QV_PHP", "/usr/bin/php"}}));
    EXPECT_EQ(modeOf(home + "/apps"),
              "750 " + std::to_string(user.uid) + ":" + std::to_string(::getgrnam("www-data")->gr_gid));
    EXPECT_EQ(modeOf(home + "/apps/blog"), "755 " + std::to_string(user.uid) + ":" + std::to_string(user.gid));
    EXPECT_EQ(modeOf(home + "/apps/blog/public/index.php").substr(4),
              std::to_string(user.uid) + ":" + std::to_string(user.gid));
    const std::string installLog = readFile(home + "/logs/appinstall.log");
    EXPECT_NE(installLog.find(" - blog (install) ===\nSTDERR:\ntables made\nSTDOUT:\nOK\n"), std::string::npos)
        << installLog;

    // The host of the application, as the panel's document names it.
    const std::string doc = "{ name = 'contract', user = " + luaText(user.name) + ", path = " + luaText(home)
        + ", vhosts = { { server = 'apache', ssl = false, domains = { ['blog.site.test'] = { type = 5, dest = "
          "'blog/public' } } } } }";
    ASSERT_EQ(web.lua("answer(QV.web.vhostConfig(" + doc + "))"), "true nil");
    const std::string port = std::to_string(svc.httpPort());
    auto page = [&] {
        return run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", "blog.site.test:" + port + ":127.0.0.1", "-w",
                    " %{http_code}", "http://blog.site.test:" + port + "/"})
            .out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return page() == "title: Hello from MariaDB\n 200"; })) << page();

    // Removal: the installer takes its files, the agent the empty
    // directory; the panel then drops the database and its login.
    EXPECT_EQ(ask("wai.uninstall.request",
                  {{"appid", 42},
                   {"user", user.name},
                   {"repo", repo},
                   {"name", "tinyapp"},
                   {"sha1", digests["tinyapp"]},
                   {"lang", "de"},
                   {"home", home},
                   {"appname", "blog"}},
                  "wai.uninstall.response"),
              json::parse(R"({"appid": 42, "status": true})"));
    EXPECT_EQ(modeOf(home + "/apps/blog"), "none");
    EXPECT_NE(readFile(home + "/logs/appinstall.log").find(" - blog (uninstall) ===\n"), std::string::npos);
    drop();
    EXPECT_NE(page().substr(page().size() - 3), "200") << page();
    ASSERT_EQ(web.lua("answer(QV.web.vhostConfig({ name = 'contract', user = " + luaText(user.name)
                      + ", path = " + luaText(home) + " }))"),
              "true nil");
    svc.stopStock();

    // Gone already: said at once, and the run still follows.
    const size_t before = panel->count();
    ASSERT_TRUE(panel->send("wai.uninstall.request",
                            {{"appid", 43},
                             {"user", user.name},
                             {"repo", repo},
                             {"name", "tinyapp"},
                             {"sha1", digests["tinyapp"]},
                             {"lang", "de"},
                             {"home", home},
                             {"appname", "blog"}}));
    const auto gone =
        answers("wai.uninstall.response", before, 2, [](const Packet& p) { return p.data.value("appid", 0) == 43; });
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].data,
              json::parse(R"({"appid": 43, "detail": "App seems to be already deleted!", "status": true})"));
    EXPECT_EQ(gone[1].data, json::parse(R"({"appid": 43, "status": true})"));
}

// What a request names reaches no path, no environment and no identity
// unchecked; each refusal is the verb's failure answer.
TEST_F(AppInstallerAgent, HostileNamesVariablesAndLinksAreRefused)
{
    TestUser user("qvhos");
    const std::string home = webSpace(user, tmp / "spaces");
    ASSERT_EQ(getvars("tinyapp", user.name).value("status", false), true) << log();

    for (const char* name : {"../tinyapp", "", ".vars-tinyapp", "a/b", "..", "tiny\napp"}) {
        json a =
            ask("wai.download.request", {{"name", name}, {"lang", "de"}, {"appid", name}}, "wai.download.response");
        EXPECT_EQ(a.value("status", true), false) << name;
        EXPECT_EQ(a.value("detail", "").rfind("The name is not allowed", 0), 0u) << name << ": " << a.dump();
    }
    // The variable query leaves its refusals to the router's error answer.
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("wai.getvars.request",
                            {{"repo", repo},
                             {"name", "../../etc/passwd"},
                             {"sha1", digests["tinyapp"]},
                             {"user", user.name},
                             {"lang", "de"}},
                            55));
    Packet refused = answer("wai.getvars.request.status", from);
    EXPECT_EQ(refused.taskId, 55u);
    EXPECT_EQ(refused.data.value("success", true), false) << refused.data.dump();

    json base{{"appid", 1},        {"user", user.name}, {"home", home},
              {"appname", "blog"}, {"name", "tinyapp"}, {"lang", "de"}};
    struct Case {
        const char* what;
        json vars;
        const char* refused;
    } cases[] = {
        {"the loader's preload", {{"SITE_TITLE", "x"}, {"LD_PRELOAD", "/tmp/evil.so"}}, "LD_PRELOAD"},
        {"the program path", {{"PATH", "/tmp"}}, "PATH"},
        {"an entry the agent sets", {{"QV_DST", "/etc"}}, "QV_DST"},
        {"a name the installer never declared", {{"OTHER", "x"}}, "OTHER"},
        {"lower case", {{"site_title", "x"}}, "site_title"},
        {"a name with '='", {{"SITE_TITLE=x", "y"}}, "SITE_TITLE=x"},
        {"PHP's configuration", {{"PHPRC", "/tmp"}}, "PHPRC"},
    };
    for (const auto& c : cases) {
        json request = base;
        request["vars"] = c.vars;
        json a = ask("wai.install.request", request, "wai.install.response");
        EXPECT_EQ(a,
                  json({{"appid", 1},
                        {"detail", std::string("Installer variable '") + c.refused + "' is not accepted"},
                        {"status", false}}))
            << c.what;
    }
    // Never as root, whatever the request says.
    json asRoot = base;
    asRoot["user"] = "root";
    EXPECT_EQ(ask("wai.install.request", asRoot, "wai.install.response")["detail"], "An installer never runs as root");

    // A link the tenant put where the applications' directory goes is
    // refused, and what it points at stays as it was.
    TestUser other("qvhot");
    const std::string otherHome = webSpace(other, tmp / "spaces");
    std::filesystem::remove_all(home + "/apps");
    std::filesystem::create_directory_symlink(otherHome, home + "/apps");
    json linked = ask("wai.install.request", base, "wai.install.response");
    EXPECT_EQ(linked["detail"], "Failed to create apps directory: Too many levels of symbolic links") << linked.dump();
    EXPECT_EQ(modeOf(otherHome + "/blog"), "none");
    EXPECT_EQ(modeOf(otherHome), "755 " + std::to_string(other.uid) + ":" + std::to_string(other.gid));
    // A log that is a link to another's file is not written through.
    std::filesystem::remove(home + "/apps");
    std::ofstream(otherHome + "/private.log") << "theirs\n";
    std::filesystem::create_symlink(otherHome + "/private.log", home + "/logs/appinstall.log");
    EXPECT_EQ(ask("wai.install.request", base, "wai.install.response").value("status", true), false);
    EXPECT_EQ(readFile(otherHome + "/private.log"), "theirs\n");
}

// An installer is taken only as published: a digest that differs or an
// answer that is no installer leaves nothing in the cache.
TEST_F(AppInstallerAgent, AnInstallerWhoseDigestDiffersIsNotKept)
{
    TestUser user("qvdig");
    json a = getvars("tinyapp", user.name, std::string(40, '0'));
    EXPECT_EQ(a.value("status", true), false);
    EXPECT_NE(a.value("detail", "").find("does not match"), std::string::npos) << a.dump();
    EXPECT_EQ(modeOf(tmp / "cache/installer/tinyapp"), "none");
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "cache/installer"))
        EXPECT_NE(entry.path().filename().string().rfind(".part-", 0), 0u) << entry.path();

    a = getvars("missing", user.name, std::string(40, '0'));
    EXPECT_EQ(a.value("detail", ""), "AppInstaller(download): Http error: 404: File not found") << a.dump();
    EXPECT_EQ(modeOf(tmp / "cache/installer/missing"), "none");

    // Only over HTTPS, whatever the repository is.
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("wai.getvars.request",
                            {{"repo", "http://127.0.0.1:" + std::to_string(repoServer->port())},
                             {"name", "tinyapp"},
                             {"sha1", digests["tinyapp"]},
                             {"user", user.name},
                             {"lang", "de"}},
                            61));
    a = answer("wai.getvars.response", from).data;
    EXPECT_NE(a.value("detail", "").find("not an https URL"), std::string::npos) << a.dump();

    // The repository's CAs vouch for it alone: the same server named
    // outside its prefix is checked against the system's CAs, which do not
    // know the test's, and the transfer fails (the router's answer).
    const size_t outside = panel->count();
    ASSERT_TRUE(panel->send("wai.getvars.request",
                            {{"repo", "https://127.0.0.1:0" + std::to_string(repoServer->port())},
                             {"name", "tinyapp"},
                             {"sha1", digests["tinyapp"]},
                             {"user", user.name},
                             {"lang", "de"}},
                            62));
    a = answer("wai.getvars.request.status", outside).data;
    EXPECT_NE(a.value("detail", "").find("Curl easy perform failed: SSL peer certificate"), std::string::npos)
        << a.dump();
    EXPECT_EQ(modeOf(tmp / "cache/installer/tinyapp"), "none");

    // The published one is then taken, and the download of a missing
    // installer is its own failure (about no installation, when the
    // request names none).
    EXPECT_EQ(getvars("tinyapp", user.name).value("status", false), true);
    EXPECT_EQ(ask("wai.download.request", {{"name", "slowest"}, {"lang", "de"}}, "wai.download.response"),
              json::parse(R"({"appid": null, "detail": "Installer file does not exist on disk", "status": false})"));
}

// What an installer prints becomes the answer: the variables' columns,
// the members of an installation, and the failures with their texts.
TEST_F(AppInstallerAgent, TheInstallersOutputIsTheAnswer)
{
    TestUser user("qvout");
    const std::string home = webSpace(user, tmp / "spaces");
    struct VarsCase {
        const char* lang;
        const char* answer;
    } varsCases[] = {
        {"empty", R"({"data": {"name": "scripted", "vars": []}, "status": true})"},
        {"sparse", R"({"data": {"name": "scripted", "vars": [{"name": "NAME", "regex": "^x$"}]}, "status": true})"},
        {"tabsonly", R"({"detail": "invalid output received: '\\t' missing", "status": false})"},
        {"error", R"({"detail": "broken catalogue", "status": false})"},
        {"exit3", R"({"detail": "went wrong", "status": false})"},
        {"vars", R"({"data": {"name": "scripted", "vars": [{"name": "OUTPUT", "type": "text"}]}, "status": true})"},
    };
    for (const auto& c : varsCases)
        EXPECT_EQ(getvars("scripted", user.name, "", c.lang), json::parse(c.answer)) << c.lang;
    json shortLine = getvars("scripted", user.name, "", "short");
    EXPECT_EQ(shortLine.value("status", true), false) << shortLine.dump();
    // The last query declared OUTPUT.
    getvars("scripted", user.name, "", "vars");

    struct InstallCase {
        const char* what;
        const char* output;
        const char* answer;
    } installCases[] = {
        {"members after OK", "OK\nadmin_url\thttps://a.test/admin\n  docroot \t web \textra\n",
         R"({"appid": 8, "admin_url": "https://a.test/admin", "docroot": "web", "status": true})"},
        {"an error line", "ERROR disk full\nmore\n",
         R"({"appid": 8, "detail": "disk full", "status": false, "stderr": "", "stdout": "ERROR disk full\nmore\n"})"},
        {"another first line", "Fatal\n",
         R"({"appid": 8, "detail": "Fatal", "status": false, "stderr": "", "stdout": "Fatal\n"})"},
        {"a member without a value", "OK\nlonely\n",
         R"({"appid": 8, "detail": "Installer output line without a value: lonely", "status": false})"},
        {"nothing at all", "", R"({"appid": 8, "detail": "Installer printed nothing", "status": false})"},
        // The answer's own members stay the agent's: an installer cannot
        // answer for another installation or turn its answer unreadable.
        {"the answer's own members", "OK\nappid\t7\nstatus\tfalse\ndetail\tx\nforward_url\thttps://a.test/\n",
         R"({"appid": 8, "forward_url": "https://a.test/", "status": true})"},
    };
    for (const auto& c : installCases) {
        json a = ask("wai.install.request",
                     {{"appid", 8},
                      {"user", user.name},
                      {"home", home},
                      {"appname", "s"},
                      {"name", "scripted"},
                      {"lang", "de"},
                      {"vars", {{"OUTPUT", c.output}}}},
                     "wai.install.response");
        EXPECT_EQ(a, json::parse(c.answer)) << c.what;
    }
    // The log holds each run's header with both outputs.
    EXPECT_NE(readFile(home + "/logs/appinstall.log").find("STDERR:\nSTDOUT:\nFatal\n"), std::string::npos);

    auto uninstall = [&](const std::string& lang) {
        return ask("wai.uninstall.request",
                   {{"appid", 9},
                    {"user", user.name},
                    {"repo", repo},
                    {"name", "scripted"},
                    {"sha1", digests["scripted"]},
                    {"lang", lang},
                    {"home", home},
                    {"appname", "s"}},
                   "wai.uninstall.response");
    };
    // A failure that leaves the directory is one; a failure after the
    // directory went is a success.
    EXPECT_EQ(uninstall("keep"), json::parse(R"({"appid": 9, "detail": "cannot remove\n", "status": false,
        "stderr": "kept\n", "stdout": "ERROR cannot remove\n"})"));
    EXPECT_EQ(modeOf(home + "/apps/s").substr(0, 3), "755");
    EXPECT_EQ(uninstall("gone"), json::parse(R"({"appid": 9, "status": true})"));
    EXPECT_EQ(modeOf(home + "/apps/s"), "none");

    // A request without a name is told what it lacks.
    EXPECT_EQ(ask("wai.uninstall.request", {{"appid", 10}, {"user", user.name}}, "wai.uninstall.response"),
              json::parse(R"({"appid": 10, "detail": "invalid/missing parameters for uninstall", "status": false})"));
}

// A run that floods its outputs is killed at the bound and answered, and
// the web space's log holds no more than the bound of either output.
TEST_F(AppInstallerAgent, AnInstallerThatFloodsItsOutputIsStoppedAtTheBound)
{
    TestUser user("qvflo");
    const std::string home = webSpace(user, tmp / "spaces");
    ASSERT_EQ(getvars("flood", user.name).value("status", true), false); // it prints no "OK" line
    json a =
        ask("wai.install.request",
            {{"appid", 3}, {"user", user.name}, {"home", home}, {"appname", "f"}, {"name", "flood"}, {"lang", "de"}},
            "wai.install.response");
    EXPECT_EQ(a,
              json({{"appid", 3}, {"detail", "Installer wrote more than 262144 bytes of output"}, {"status", false}}));
    EXPECT_LT(std::filesystem::file_size(home + "/logs/appinstall.log"), 2u * 262144 + 1024);
}

// A run past its time limit is answered at the limit under its task id,
// then once more by its end.
TEST_F(AppInstallerAgent, AnInstallerPastItsTimeIsKilledAndAnswered)
{
    TestUser user("qvslo");
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("wai.getvars.request",
                            {{"repo", repo},
                             {"name", "slow"},
                             {"sha1", digests["slow"]},
                             {"user", user.name},
                             {"lang", "de"},
                             {"reqid", 77}}));
    const auto both = answers(
        "wai.getvars.response", from, 2, [](const Packet&) { return true; }, 90);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].taskId, 77u);
    EXPECT_EQ(both[0].data, json::parse(R"({"detail": "Installer process timed out", "status": false})"));
    EXPECT_EQ(both[1].taskId, 77u);
    EXPECT_EQ(both[1].data.value("status", true), false);
    // The killed run leaves no PHP of that user behind.
    EXPECT_NE(run({"/usr/bin/pgrep", "-u", user.name}).status, 0);
}

} // namespace

} // namespace appinstalleragent_test
