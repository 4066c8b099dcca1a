// The panel brings its host's web server to the newest system configuration
// through the real agent and Lua scripts: at the first login the cron access
// list and the rotation of the sites' error logs are written, a web space
// made later may use cron, and a host that reached the newest version says
// so at its next login.

#include "EarlierHostFile.h"
#include "WebRoadFixture.h"

#include <fstream>

namespace websysconfigroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

// The entries of a cron access list, comments left out.
std::vector<std::string> cronAllowed(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

TEST_F(WebRoad, TheHostReachesTheNewestSystemConfigurationAndNewWebSpacesMayUseCron)
{
    startPanel();
    const std::string allow = svc.path("/etc/cron.allow");
    const std::string rotate = svc.path("/etc/logrotate.d/quintovale-web");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(rotate); }, 90)) << log();
    EXPECT_TRUE(logLine({"Triggering /etc/cron.deny sysconfig upgrade on client"}));
    EXPECT_EQ(cronAllowed(allow), std::vector<std::string>{"root"});

    const std::string customer = makeCustomer("W300");
    const std::string name = uniqueName("wy");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    EXPECT_EQ(cronAllowed(allow), (std::vector<std::string>{"root", name}));

    // Logged in again, the host reports the version it reached.
    const int agent = logPid("QV.ftp.addAccount(" + name + ") OK");
    ASSERT_GT(agent, 0) << log();
    const size_t from = logSize();
    {
        AgentAway away(*this, agent);
        ASSERT_TRUE(away.away()) << log();
    }
    EXPECT_TRUE(logLine({"\"QV_CFGVERSION\": 2"}, from, 90)) << log().substr(from);
}

// A web space's host file as the version before the identity lookahead
// wrote it (no lookahead, no writer's stamp): when the agent starts again,
// the file is written again as this version writes it, from the document
// the agent kept of the host's last change, with no change through the
// panel, and the site is still served.
TEST_F(WebRoad, AHostFileOfAnEarlierWriterIsWrittenAgainWhenTheAgentStarts)
{
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W301");
    const std::string name = uniqueName("wh");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    std::ofstream(home + "/htdocs/index.html") << "road page\n";
    ::chmod((home + "/htdocs/index.html").c_str(), 0644);
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name}, {"domain", "writer.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                             {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    const auto served = [&] {
        return RealService::eventually(
            [&] { return fetch("writer.test") == std::make_pair(std::string("200"), std::string("road page\n")); });
    };
    ASSERT_TRUE(served()) << fetch("writer.test").second << log();

    const std::string site = svc.path("/etc/apache2/sites-enabled/qv-" + name + ".conf");
    ASSERT_TRUE(waitFor([&] { return testsupport::readFile(site).find("writer.test") != std::string::npos; }, 90));
    const std::string current = testsupport::readFile(site);
    const std::string earlier = webtest::earlierHostFile(current);
    ASSERT_NE(earlier, "") << current;
    ASSERT_EQ(earlier.find("RewriteCond"), std::string::npos);
    std::ofstream(site, std::ios::trunc) << earlier;

    const int agent = logPid("QV.ftp.addAccount(" + name + ") OK");
    ASSERT_GT(agent, 0) << log();
    const size_t from = logSize();
    {
        AgentAway away(*this, agent);
        ASSERT_TRUE(away.away()) << log();
        EXPECT_EQ(testsupport::readFile(site), earlier);
    }
    EXPECT_TRUE(waitFor([&] { return testsupport::readFile(site) == current; }, 90))
        << testsupport::readFile(site) << log().substr(from);
    EXPECT_TRUE(logLine({"written again for this version: " + site}, from, 90)) << log().substr(from);
    EXPECT_TRUE(served()) << fetch("writer.test").second << log().substr(from);
}

} // namespace

} // namespace websysconfigroad_test
