// A web space's end and its neighbours on one server, through the system's
// Lua scripts as qvlua runs them, on Debian's own Apache and PHP-FPM under
// a private root: a web space whose home vanished (a pool PHP-FPM's check
// refuses) must neither hold another's removal nor show up in another's
// refusal; a web space without PHP gets no pool and hands out no script.

#include "StockWeb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace webspaceremoval_test {

namespace {

using namespace testsupport;

class WebSpaceRemoval : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(web.configure(), "true nil"); }

    // A web space's home with a script that names the pool's user.
    std::string makeHome(const SystemUser& user)
    {
        const std::string home = svc.path("/home/" + user.name());
        std::filesystem::create_directories(home + "/htdocs");
        for (const std::string& d : {home, home + "/htdocs"})
            ::chmod(d.c_str(), 0755);
        std::ofstream(home + "/htdocs/index.php")
            << "<?php echo 'php as ', posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
        return home;
    }

    // QV.web.configureVHost of one host (php: a Lua value) for the user.
    std::string configure(const SystemUser& user, const std::string& home, const std::string& host,
        const std::string& php = "{}")
    {
        return web.lua("answer(QV.web.configureVHost({ name = " + luaText(user.name()) + ", home = " + luaText(home) +
            ", php = " + php + ", vhosts = { { servername = " + luaText(host) + ", docroot = 'htdocs' } } }))");
    }

    std::pair<std::string, std::string> get(const std::string& host, const std::string& urlPath = "/index.php")
    {
        const std::string port = std::to_string(svc.httpPort());
        auto r = run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1", "-w",
            "\n%{http_code}", "http://" + host + ":" + port + urlPath});
        auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    bool serves(const std::string& host, const std::string& body)
    {
        return RealService::eventually([&] { return get(host) == std::make_pair(std::string("200"), body); });
    }

    std::string pool(const SystemUser& user) const
    {
        return svc.path("/etc/php/8.2/fpm/pool.d/qv-" + user.name() + ".conf");
    }
    std::string hosts(const SystemUser& user) const
    {
        return svc.path("/etc/apache2/sites-enabled/qv-" + user.name() + ".conf");
    }
    int fpmPid() const { return std::atoi(readFile(svc.path("/run/php/php8.2-fpm.pid")).c_str()); }

    RealService svc;
    stockweb::StockWeb web{svc, true};
};

TEST_F(WebSpaceRemoval, AVanishedNeighbourNeitherHoldsARemovalNorShowsInARefusal)
{
    SystemUser gone{"qvg"}, stays{"qvs"}, leaves{"qvl"};
    const std::string goneHome = makeHome(gone), staysHome = makeHome(stays), leavesHome = makeHome(leaves);
    ASSERT_EQ(configure(gone, goneHome, "gone.test"), "true nil");
    ASSERT_EQ(configure(stays, staysHome, "stays.test"), "true nil");
    ASSERT_EQ(configure(leaves, leavesHome, "leaves.test"), "true nil");
    ASSERT_TRUE(serves("stays.test", "php as " + stays.name() + "\n")) << get("stays.test").second;
    const int fpm = fpmPid();
    ASSERT_GT(fpm, 0);

    // Its home removed by hand: PHP-FPM's check now refuses every pool
    // set of the server, naming that pool and its home.
    std::filesystem::remove_all(goneHome);

    // Another web space's change is refused, in words that name nothing
    // of the vanished one; its last good files stay and serve.
    const std::string before = readFile(pool(stays));
    const std::string refused = configure(stays, staysHome, "stays.test", "{ memory_limit = '96M' }");
    EXPECT_EQ(refused.substr(0, 6), "false ") << refused;
    EXPECT_NE(refused.find("another web space"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(gone.name()), std::string::npos) << refused;
    EXPECT_EQ(refused.find("gone.test"), std::string::npos) << refused;
    EXPECT_EQ(readFile(pool(stays)), before);

    // A removal goes through all the same, and PHP-FPM is not reloaded
    // onto a configuration that would stop it.
    EXPECT_EQ(web.lua("answer(QV.web.disableVhostConfig({ name = " + luaText(leaves.name()) + " }))"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(pool(leaves)));
    EXPECT_FALSE(std::filesystem::exists(hosts(leaves)));
    EXPECT_TRUE(RealService::eventually([&] { return get("leaves.test").first != "200"; }));
    EXPECT_EQ(fpmPid(), fpm);
    EXPECT_EQ(::kill(fpm, 0), 0);
    EXPECT_EQ(get("stays.test"), std::make_pair(std::string("200"), "php as " + stays.name() + "\n"));

    // The vanished one's own removal mends the server.
    EXPECT_EQ(web.lua("answer(QV.web.disableVhostConfig({ name = " + luaText(gone.name()) + " }))"), "true nil");
    EXPECT_EQ(configure(stays, staysHome, "stays.test", "{ memory_limit = '96M' }"), "true nil");
    EXPECT_TRUE(serves("stays.test", "php as " + stays.name() + "\n"));
}

TEST_F(WebSpaceRemoval, AWebSpaceWithoutPhpHasNoPoolAndHandsOutNoScript)
{
    SystemUser user{"qvn"};
    const std::string home = makeHome(user);
    ASSERT_EQ(configure(user, home, "plain.test"), "true nil");
    ASSERT_TRUE(serves("plain.test", "php as " + user.name() + "\n")) << get("plain.test").second;
    std::ofstream(home + "/htdocs/page.html") << "static\n";

    // PHP taken away: the pool goes, the host names no socket, and a
    // script is refused rather than shown as text.
    ASSERT_EQ(configure(user, home, "plain.test", "false"), "true nil");
    EXPECT_FALSE(std::filesystem::exists(pool(user)));
    EXPECT_EQ(readFile(hosts(user)).find("SetHandler"), std::string::npos) << readFile(hosts(user));
    EXPECT_TRUE(RealService::eventually([&] { return get("plain.test").first == "403"; }))
        << get("plain.test").first;
    EXPECT_EQ(get("plain.test").second.find("<?php"), std::string::npos) << get("plain.test").second;
    EXPECT_EQ(get("plain.test", "/page.html"), std::make_pair(std::string("200"), std::string("static\n")));

    // The panel's form: a contract whose PHP code is 0.
    const std::string panel = web.lua("answer(QV.web.vhostConfig({ name = " + luaText(user.name()) +
        ", path = " + luaText(home) + ", hasPHP = 0, phpini = { memory_limit = { value = '64M', t = 's' } }, "
        "vhosts = { { server = 'apache', domains = { ['plain.test'] = { type = 1, dest = 'htdocs' } } } } }))");
    EXPECT_EQ(panel, "true nil");
    EXPECT_FALSE(std::filesystem::exists(pool(user)));
    EXPECT_EQ(get("plain.test").first, "403");
}

} // namespace

} // namespace webspaceremoval_test
