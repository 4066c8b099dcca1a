// The panel's settings on the road through the running program and the
// panel host's own agent with the scripts of this tree under a private
// root: a consent saved through REST becomes the agent's crash-report
// marker, an agent that logs in again gets the stored state, and a revoked
// consent removes the marker.

#include "RestAgentService.h"

#include <sys/stat.h>

namespace panelroad_test {

using namespace servicetest;
using nlohmann::json;

class PanelRoad : public RestAgentService {
protected:
    void SetUp() override
    {
        AgentService::SetUp();
        root = tmp / "root";
        ::mkdir(root.c_str(), 0755);
        // The service keeps it for its agent, whose scripts then write
        // below it.
        setenv("QV_LUA_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        if (pidFromFile() > 0 && alive(pidFromFile()))
            stop();
        unsetenv("QV_LUA_ROOT");
        AgentService::TearDown();
    }

    bool marked() const
    {
        struct stat st {};
        return ::stat((root + "/etc/quintovale/.sendCrashReports").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::string root;
};

TEST_F(PanelRoad, TheConsentReachesTheAgentAndFollowsItsLogins)
{
    start();
    addKey();
    EXPECT_FALSE(marked());

    json on = api("PATCH", "/panel", {{"sendCrashInfo", true}, {"sendServerInfo", true}});
    ASSERT_EQ(on["status"], 204) << on.dump() << log();
    EXPECT_TRUE(waitFor([this] { return marked(); })) << log();
    json read = api("GET", "/panel");
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["body"]["sendCrashInfo"], true);
    EXPECT_EQ(read["body"]["sendServerInfo"], true);

    // The marker gone behind the agent's back comes back with its next
    // login, from what the panel has stored.
    stop();
    ASSERT_EQ(::unlink((root + "/etc/quintovale/.sendCrashReports").c_str()), 0);
    start();
    EXPECT_TRUE(waitFor([this] { return marked(); })) << log();

    json off = api("PATCH", "/panel", {{"sendCrashInfo", false}});
    ASSERT_EQ(off["status"], 204) << off.dump();
    EXPECT_TRUE(waitFor([this] { return !marked(); })) << log();
    EXPECT_EQ(api("GET", "/panel")["body"]["sendCrashInfo"], false);
    EXPECT_EQ(log().find("Panel settings not"), std::string::npos) << log();
}

} // namespace panelroad_test
