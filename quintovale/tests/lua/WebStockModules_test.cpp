// The web server's configuration by the system's Lua scripts, run by qvlua
// as the agent's workers run them, on a relocated copy of Debian's own
// Apache configuration that nothing runs yet: a module the files need that
// the host lacks, and a start that fails, are the answer's failure, and
// neither leaves a half-made change behind.

#include "StockWeb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace webstockmodules_test {

namespace {

using namespace testsupport;

class WebStockModules : public ::testing::Test {
protected:
    // QV.web.configure with a plain and a TLS listener on loopback; the
    // answer as "<ok> <text>".
    std::string configure() { return web.configure(); }

    bool linked(const std::string& file) const
    {
        return std::filesystem::is_symlink(svc.path("/etc/apache2/mods-enabled/" + file));
    }

    bool runs() const
    {
        const int pid = std::atoi(readFile(svc.path("/run/apache2/apache2.pid")).c_str());
        return pid > 0 && ::kill(pid, 0) == 0;
    }

    RealService svc;
    stockweb::StockWeb web{svc};
};

TEST_F(WebStockModules, AModuleTheHostLacksIsRefusedAndNothingIsLinked)
{
    // An Apache without mod_ssl's files: the dependency of ssl is not
    // linked on its behalf either. One without mpm-itk would serve every
    // tenant's files as one user: refused too, its own MPM kept.
    for (const char* lacking : {"ssl", "mpm_itk"}) {
        SCOPED_TRACE(lacking);
        RealService bare;
        stockweb::StockWeb stock{bare};
        auto has = [&](const std::string& file) {
            return std::filesystem::is_symlink(bare.path("/etc/apache2/mods-enabled/" + file));
        };
        std::filesystem::remove(bare.path(std::string("/etc/apache2/mods-available/") + lacking + ".load"));
        const std::string answer = stock.configure();
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_NE(answer.find(std::string("module ") + lacking + " does not exist"), std::string::npos) << answer;
        EXPECT_FALSE(has("socache_shmcb.load"));
        EXPECT_FALSE(has("ssl.conf"));
        EXPECT_FALSE(has("mpm_prefork.load"));
        EXPECT_TRUE(has("mpm_event.load"));
        EXPECT_FALSE(std::filesystem::exists(bare.path("/etc/apache2/conf-enabled/quintovale.conf")));
        EXPECT_FALSE(std::filesystem::exists(bare.path("/run/apache2/apache2.pid")));
    }
}

// A stock server already running Debian's MPM: switching management on
// gives it the MPM that serves each web space as its own user, which
// Apache takes only at a start (a graceful restart would end it), and it
// serves on afterwards.
TEST_F(WebStockModules, ARunningServerTakesTheWebSpacesMpmByARestart)
{
    svc.startStockApache();
    const std::string before = readFile(svc.path("/run/apache2/apache2.pid"));
    ASSERT_EQ(configure(), "true nil");
    EXPECT_TRUE(linked("mpm_itk.load"));
    EXPECT_TRUE(linked("mpm_prefork.load"));
    EXPECT_FALSE(linked("mpm_event.load"));
    EXPECT_FALSE(linked("mpm_event.conf"));
    ASSERT_TRUE(runs());
    EXPECT_NE(readFile(svc.path("/run/apache2/apache2.pid")), before);
    const auto r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
        "http://127.0.0.1:" + std::to_string(web.plainPort) + "/"});
    EXPECT_EQ(r.out, "404");
    EXPECT_NE(readFile(svc.path("/var/log/apache2/error.log")).find("mpm_prefork"), std::string::npos);
}

TEST_F(WebStockModules, AStartThatFailsIsTheAnswersFailure)
{
    std::ofstream(svc.path("/etc/init.d/apache2"), std::ios::trunc)
        << "#!/bin/sh\necho 'no listening sockets available' >&2\nexit 1\n";
    const std::string answer = configure();
    EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
    EXPECT_NE(answer.find("apache2 is not running and did not start: no listening sockets available"),
        std::string::npos) << answer;
    // The checked configuration stays for the next start.
    EXPECT_TRUE(linked("ssl.load"));
    EXPECT_TRUE(std::filesystem::exists(svc.path("/etc/apache2/conf-enabled/quintovale.conf")));
    EXPECT_FALSE(runs());
}

TEST_F(WebStockModules, ARunningApacheIsReloadedNotStartedAgain)
{
    ASSERT_EQ(configure(), "true nil");
    ASSERT_TRUE(runs());
    const std::string pid = readFile(svc.path("/run/apache2/apache2.pid"));
    // A second start would fail: the script now says so.
    std::ofstream(svc.path("/etc/init.d/apache2"), std::ios::trunc) << "#!/bin/sh\nexit 1\n";
    EXPECT_EQ(configure(), "true nil");
    EXPECT_EQ(readFile(svc.path("/run/apache2/apache2.pid")), pid);
    EXPECT_TRUE(runs());
}

} // namespace

} // namespace webstockmodules_test
