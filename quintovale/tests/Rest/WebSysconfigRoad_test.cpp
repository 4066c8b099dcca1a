// The panel brings its host's web server to the newest system configuration
// through the real agent and Lua scripts: at the first login the cron access
// list and the rotation of the sites' error logs are written, a web space
// made later may use cron, and a host that reached the newest version says
// so at its next login.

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

} // namespace

} // namespace websysconfigroad_test
