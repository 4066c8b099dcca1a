// Contracts with PHP removed through REST at the same moment, on the panel
// host's stock Apache and PHP-FPM: each one's hosts, pool, user and home
// leave the host, none is held by a sibling's half-done removal, and the
// server then takes and serves the next web space.

#include "WebRoadFixture.h"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

namespace webremovalroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(WebRoad, ContractsRemovedTogetherLeaveTheServerServingTheNext)
{
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W390");

    // A served site with PHP per contract, so that each pool has run.
    const auto site = [&](const std::string& name, const std::string& host) {
        json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
        const std::string home = webPath(name);
        std::ofstream(home + "/htdocs/index.php")
            << "<?php echo 'php as ', posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
        ::chmod((home + "/htdocs/index.php").c_str(), 0644);
        json zone = api("POST", "/customers/" + customer + "/domains",
            {{"account", name}, {"domain", host},
             {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
        const auto expected = std::make_pair(std::string("200"), "php as " + name + "\n");
        ASSERT_TRUE(RealService::eventually([&] { return fetch(host) == expected; }))
            << fetch(host).first << " " << fetch(host).second << "\n" << log();
    };
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back(uniqueName("wr"));
        site(names.back(), "gone" + std::to_string(i) + ".test");
        if (HasFatalFailure())
            return;
    }

    std::vector<std::unique_ptr<LiveChild>> deletions;
    for (const auto& name : names)
        deletions.push_back(apiStarted("DELETE", "/customers/" + customer + "/accounts/" + name + "?confirm=true"));
    for (auto& d : deletions) {
        json answer = answerOf(*d);
        EXPECT_TRUE(answer["status"] == 200 || answer["status"] == 204) << answer.dump() << log();
    }
    // Each removal is booked once the agent confirmed it.
    std::string listed, rows;
    for (const auto& name : names)
        listed += (listed.empty() ? "'" : ",'") + name + "'";
    EXPECT_TRUE(waitFor(
        [&] {
            rows = query("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_NAME IN (" + listed + ")");
            return rows.empty();
        },
        120))
        << rows << log();
    for (const auto& name : names) {
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << name;
        struct stat st {};
        EXPECT_NE(::stat(svc.path("/var/www/" + name).c_str(), &st), 0) << name;
        EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + name + ".conf"))) << name;
        EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/apache2/sites-enabled/qv-" + name + ".conf"))) << name;
    }
    EXPECT_EQ(testsupport::run({"/usr/sbin/php-fpm8.2", "-t", "-y", svc.path("/etc/php/8.2/fpm/php-fpm.conf")}).status,
        0);

    // The next web space is taken and served, with no refusal kept.
    const std::string next = uniqueName("wn");
    site(next, "next.test");
    EXPECT_EQ(query("SELECT COALESCE(HC_STATUSMSG, '') FROM HOSTINGCONTRACTS WHERE HC_NAME='" + next + "'"), "\n");
    EXPECT_NE(fetch("gone0.test").second, "php as " + names[0] + "\n");
}

} // namespace

} // namespace webremovalroad_test
