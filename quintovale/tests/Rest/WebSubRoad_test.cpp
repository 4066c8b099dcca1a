// A host of a contract's web space made through REST is served by a real
// Apache with PHP-FPM: the panel sends the contract's host document to the
// panel host's own agent, whose Lua scripts write the virtual hosts and the
// web space's pool; curl then asks the site by name. Removing the zone
// takes its hosts out of Apache again.

#include "WebRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace websubroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

// The road's own fixture: its helpers serve the other web roads too.
class WebSubRoad : public WebRoad {};

TEST_F(WebSubRoad, AHostOfTheWebSpaceServesItsPhpAsTheWebSpaceUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    svc.startPhpFpm();
    svc.startApache();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W310");
    const std::string name = uniqueName("ws");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    const auto served = std::make_pair(std::string("200"), name + "\n");
    std::ofstream(home + "/htdocs/index.php") << "<?php echo posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);

    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name},
                     {"domain", "site.test"},
                     {"www", true},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The agent's answer settles the contract's web update.
    EXPECT_TRUE(RealService::eventually([&] { return fetch("www.site.test") == served; }))
        << fetch("www.site.test").first << " " << fetch("www.site.test").second << "\n"
        << log();
    EXPECT_EQ(fetch("site.test"), served);
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'") == "0\n";
    })) << log();

    json gone = api("DELETE", "/customers/" + customer + "/domains/site.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] {
        const auto [code, body] = fetch("www.site.test");
        return code != "200" && body != served.second;
    })) << fetch("www.site.test").second << "\n"
        << log();
}

} // namespace

} // namespace websubroad_test
