// A contract with web space made through REST reaches the panel host's own
// agent, whose Lua scripts make its system account for real: a Linux user
// and group named as the contract, its home the web space under the test's
// root, which the panel then keeps as the contract's web path.

#include "WebRoadFixture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace webaccountroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(WebRoad, AContractsSystemAccountIsMadeOnItsWebServer)
{
    startPanel();
    const std::string customer = makeCustomer("W100");
    const std::string name = uniqueName("wa");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();

    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = svc.path("/var/www/" + name);
    EXPECT_EQ(webPath(name), home);
    passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::string(pw->pw_dir), home);
    // The contract's shell mode is "no" login.
    EXPECT_EQ(std::string(pw->pw_shell), "/usr/sbin/nologin");
    group* gr = ::getgrnam(name.c_str());
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(pw->pw_gid, gr->gr_gid);
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(query("SELECT HC_GROUPNAME FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'"), name + "\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='" + name + "' AND AC_TMPPWD IS NULL AND "
                    "AC_HOME='" + home + "'"),
              "1\n");
}

// The mount options of the file system that holds a path, from the
// longest mount point above it.
std::string mountOptions(const std::string& path)
{
    std::istringstream mounts(testsupport::readFile("/proc/mounts"));
    std::string line, best, options;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, type, opts;
        fields >> device >> point >> type >> opts;
        const bool above = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
        if (above && point.size() >= best.size()) {
            best = point;
            options = opts;
        }
    }
    return options;
}

// A web space's size limit on a file system without quotas is not
// enforced: the agent says so and the contract shows it.
TEST_F(WebRoad, ASizeLimitTheFileSystemCannotEnforceIsShownAsSuch)
{
    if (mountOptions(svc.root()).find("quota") != std::string::npos)
        GTEST_SKIP() << "the test's root lies on a file system with quotas";
    startPanel();
    const std::string customer = makeCustomer("W101");
    const std::string name = uniqueName("wq");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    json contract = api("GET", "/customers/" + customer + "/accounts/" + name);
    ASSERT_EQ(contract["status"], 200) << contract.dump();
    const json& data = contract["body"]["data"];
    EXPECT_NE(data.value("webspaceUnlimited", "").find("the size limit is not enforced on this server"),
              std::string::npos) << contract.dump();
    // Not a failure: the account's job is done and no error shows it.
    EXPECT_EQ(systemAccountStatus(name), "0");
    EXPECT_EQ(data.value("error", "").find("not enforced"), std::string::npos) << contract.dump();
    // A later job that does not touch the limit keeps the note.
    json changed = api("PATCH", "/customers/" + customer + "/accounts/" + name, {{"shell", "shell"}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return systemAccountStatus(name) == "0"; }, 60)) << log();
    contract = api("GET", "/customers/" + customer + "/accounts/" + name);
    EXPECT_TRUE(contract["body"]["data"].contains("webspaceUnlimited")) << contract.dump();
}

// A change made while the agent is away waits in the panel and reaches the
// host when the agent logs in again; removing the contract removes its
// system user and web space from the host, and then the contract itself.
TEST_F(WebRoad, AChangeWaitsForTheAgentAndTheContractsRemovalClearsTheHost)
{
    startPanel();
    const std::string customer = makeCustomer("W200");
    const std::string name = uniqueName("wb");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = svc.path("/var/www/" + name);
    const int agent = logPid("QV.ftp.addAccount(" + name + ") OK");
    ASSERT_GT(agent, 0) << log();
    {
        AgentAway away(*this, agent);
        ASSERT_TRUE(away.away()) << log();
        // The web space's owner gets a login shell: recorded, not sent.
        json changed = api("PATCH", "/customers/" + customer + "/accounts/" + name, {{"shell", "shell"}});
        ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
        EXPECT_EQ(systemAccountStatus(name), "8");
        EXPECT_EQ(std::string(::getpwnam(name.c_str())->pw_shell), "/usr/sbin/nologin");
    }
    // Started again, the agent reports and the waiting change goes out.
    EXPECT_TRUE(waitFor(
        [&] {
            passwd* pw = ::getpwnam(name.c_str());
            return pw && std::string(pw->pw_shell) == "/bin/bash" && systemAccountStatus(name) == "0";
        },
        90))
        << systemAccountStatus(name) << "\n" << log();

    // Removing the contract: the user, its group and its web space leave
    // the host, then the panel forgets the contract.
    std::ofstream(home + "/htdocs/index.html") << "left behind?";
    json removed = api("DELETE", "/customers/" + customer + "/accounts/" + name + "?confirm=true");
    ASSERT_TRUE(removed["status"] == 200 || removed["status"] == 204) << removed.dump() << log();
    EXPECT_TRUE(waitFor(
        [&] {
            return query("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'") == "0\n";
        },
        90))
        << log();
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    EXPECT_EQ(::getgrnam(name.c_str()), nullptr);
    struct stat st {};
    EXPECT_NE(::stat(home.c_str(), &st), 0) << home;
    EXPECT_EQ(query("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='" + name + "'"), "0\n");
}

} // namespace

} // namespace webaccountroad_test
