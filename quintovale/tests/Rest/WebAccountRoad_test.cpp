// A contract with web space made through REST reaches the panel host's own
// agent, whose Lua scripts make its system account for real: a Linux user
// and group named as the contract, its home the web space under the test's
// root, which the panel then keeps as the contract's web path.

#include "WebRoadFixture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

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

} // namespace

} // namespace webaccountroad_test
