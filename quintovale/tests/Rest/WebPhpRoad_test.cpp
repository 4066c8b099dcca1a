// A contract's own php.ini value set through REST reaches the real PHP-FPM
// pool of its web space: the panel sends the contract's configuration to
// the panel host's own agent, whose Lua scripts write the pool and reload
// it, and the site then shows the value. A value that would add a line to
// the pool is refused before it is stored.

#include "WebRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace webphproad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

TEST_F(WebRoad, APhpSettingOfTheContractIsWhatItsSiteSees)
{
    // The web server is put in place before the panel starts, and the panel host's web server is
    // set up after it; the other tests here keep the same order.
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W320");
    const std::string name = uniqueName("wp");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    // The test writes into the web space's home itself further down, so the system account has to
    // exist first; a failure here ends the test.
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    // The page prints the limit PHP runs with, so the reply body is the value plus a newline, such
    // as "128M\n". The temporary stream closes at the end of the statement, so the file is
    // complete before its mode is set.
    std::ofstream(home + "/htdocs/index.php") << "<?php echo ini_get('memory_limit'), \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name}, {"domain", "php.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                          {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // Status and body must both match within the polling time. An error page or the old value
    // while the pool is being changed counts as not yet, not as a failure.
    const auto shows = [&](const std::string& value) {
        return RealService::eventually([&] { return fetch("php.test") == std::make_pair(std::string("200"), value + "\n"); });
    };
    // The value before the change is the baseline: without it, the 256M further down could have
    // been there from the start.
    EXPECT_TRUE(shows("128M")) << fetch("php.test").second << "\n" << log();

    const std::string contract = "/customers/" + customer + "/accounts/" + name;
    // Number and unit travel as separate fields: "256" with "mega" is what the site later prints
    // as 256M.
    json changed = api("PATCH", contract, {{"phpSettings", {{{"name", "memory_limit"}, {"value", "256"}, {"unit", "mega"}}}}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + name + ".conf");
    EXPECT_TRUE(shows("256M")) << fetch("php.test").second << "\n" << testsupport::readFile(pool) << log();

    // A second line in a value never reaches the pool.
    for (const char* value : {"256M\nphp_admin_value[open_basedir] = /", "UTC\n[evil]"}) {
        // Both values start harmlessly and carry their payload after a newline. Written out as
        // they stand, the first would add an open_basedir line to the pool and the second would
        // open a section named evil.
        json hostile = api("PATCH", contract, {{"phpSettings", {{{"name", "date.timezone"}, {"value", value}}}}});
        EXPECT_EQ(hostile["status"], 400) << hostile.dump();
    }
    const std::string pools = svc.path("/etc/php/8.2/fpm/pool.d");
    // Every file in the pool directory is searched, not just this contract's, so a stray line in
    // another pool is found too.
    for (const auto& entry : std::filesystem::directory_iterator(pools)) {
        const std::string text = testsupport::readFile(entry.path());
        // The newline straight after the slash is part of the search. An open_basedir line with a
        // longer path, such as "= /srv/x", does not match; only the bare root from the refused
        // value does.
        EXPECT_EQ(text.find("open_basedir] = /\n"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("[evil]"), std::string::npos) << entry.path();
    }
    // One fetch without polling: the site must still answer with the last accepted value after
    // both refusals.
    EXPECT_EQ(fetch("php.test"), std::make_pair(std::string("200"), std::string("256M\n")));
}

// A contract without PHP: its host runs no script and shows none as text,
// and its PHP values are refused with the reason.
TEST_F(WebRoad, AContractWithoutPhpRunsNoScriptAndTakesNoPhpValue)
{
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W322");
    const std::string name = uniqueName("wn");
    json made = makeWebContract(customer, name, 100, {{"php", "no"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    // The word password stands in a PHP comment, so it shows up in a reply only if the source is
    // sent as text; a run script would print "ran" instead.
    std::ofstream(home + "/htdocs/index.php") << "<?php echo 'ran'; // db password\n";
    std::ofstream(home + "/htdocs/index.html") << "static\n";
    for (const char* file : {"/htdocs/index.php", "/htdocs/index.html"})
        ::chmod((home + file).c_str(), 0644);
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name}, {"domain", "nophp.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                            {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // Waiting for the static page first shows that the host is up and serves this directory. The
    // 403 for the script below is then about PHP and not about a site that is still missing.
    EXPECT_TRUE(RealService::eventually([&] {
        return fetch("nophp.test", "/index.html") == std::make_pair(std::string("200"), std::string("static\n"));
    })) << log();
    const auto script = fetch("nophp.test", "/index.php");
    EXPECT_EQ(script.first, "403") << script.second;
    EXPECT_EQ(script.second.find("password"), std::string::npos) << script.second;
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/php/8.2/fpm/pool.d/qv-" + name + ".conf")));

    // The same body is accepted with 204 for a contract with FPM, so the refusal comes from the
    // contract and not from the value.
    json refused = api("PATCH", "/customers/" + customer + "/accounts/" + name,
                       {{"phpSettings", {{{"name", "memory_limit"}, {"value", "256"}, {"unit", "mega"}}}}});
    EXPECT_EQ(refused["status"], 400) << refused.dump();
    EXPECT_NE(refused.dump().find("The contract has no PHP"), std::string::npos) << refused.dump();
}

// A change of the default template reaches the site of a contract without
// an override of its own once the template is applied, not before.
TEST_F(WebRoad, AnAppliedDefaultTemplateIsWhatASiteWithoutOverridesSees)
{
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W321");
    const std::string name = uniqueName("wt");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    std::ofstream(home + "/htdocs/index.php") << "<?php echo ini_get('memory_limit'), \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name}, {"domain", "tpl.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                          {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    const auto shows = [&](const std::string& value) {
        return RealService::eventually([&] { return fetch("tpl.test") == std::make_pair(std::string("200"), value + "\n"); });
    };
    // Later steps compare against this value, so the test stops here if the site never shows it.
    ASSERT_TRUE(shows("128M")) << fetch("tpl.test").second << "\n" << log();

    // The administrator's right over PHP templates.
    sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
        "CP_NEG) VALUES (1, 2, 13, NULL, NULL, 0)");
    // This changes the template only, and sends the number without a unit; the site shows it as
    // 192M once applied.
    json changed = api("PATCH", "/php-settings/default/memory_limit/-/-", {{"value", "192"}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    // Fetched once and not polled, because the old value is expected to be there already.
    EXPECT_EQ(fetch("tpl.test"), std::make_pair(std::string("200"), std::string("128M\n")));
    json applied = api("PATCH", "/php-settings/default", {{"apply", true}});
    ASSERT_EQ(applied["status"], 204) << applied.dump() << log();
    // Applying reaches the site with a delay, hence the polling. The contract never set a
    // memory_limit of its own, so 192M can only come from the template.
    EXPECT_TRUE(shows("192M")) << fetch("tpl.test").second << "\n" << log();
}

} // namespace

} // namespace webphproad_test
