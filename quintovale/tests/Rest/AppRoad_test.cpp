// The application road through the real programs, from the catalogue to
// the served page and back: a customer's API key installs the test tree's
// application into the contract's web space, the state machine follows the
// real agent's answers, the page reads the application's own database, and
// the removal takes files, database and login.

#include "Rest/AppRoadFixture.h"

namespace approad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class AppRoad : public AppRoadFixture {
};

} // namespace

// The whole road of one application: the variables its installer asks
// for, the state machine driven by the agent's answers up to "done", the
// page from the application's own database, and its removal.
TEST_F(AppRoad, AnInstalledApplicationServesItsPageFromItsDatabaseAndItsRemovalTakesAll)
{
    stockWebServer();
    ASSERT_NO_FATAL_FAILURE(panelWithCatalogue());
    ASSERT_NO_FATAL_FAILURE(manageHostsDatabaseServer());
    webServerOfThePanelHost();
    const std::string contract = uniqueName("qa");
    const std::string key = contractWithSite("A100", contract, "tiny.test");
    ASSERT_FALSE(HasFailure());
    const std::string tiny = entry(key, "tinyapp");

    // The installer's variables, asked of the contract's web server.
    json vars = apiAs(key, "GET", "/apps/" + tiny + "/install/" + contract);
    ASSERT_EQ(vars["status"], 200) << vars.dump() << log();
    EXPECT_NE(vars["text"].get<std::string>().find("SITE_TITLE"), std::string::npos) << vars.dump();

    json made = apiAs(key, "POST", "/apps/" + tiny + "/install/" + contract,
                      {{"name", "blog"}, {"domain", "tiny.test"},
                       {"vars", {{"SITE_TITLE", "Hello from the road"}, {"ADMIN_MAIL", "a@tiny.test"}}}});
    ASSERT_EQ(made["status"], 204) << made.dump() << log();
    EXPECT_TRUE(reaches(key, contract, "blog", "done"))
        << installation(key, contract, "blog").dump() << query("SELECT * FROM APPS") << log();
    json done = installation(key, contract, "blog");
    EXPECT_EQ(done.value("adminUrl", ""), "http://tiny.test/admin") << done.dump();

    const std::string home = webPath(contract);
    EXPECT_TRUE(std::filesystem::exists(home + "/apps/blog/public/index.php")) << home;
    EXPECT_TRUE(RealService::eventually([&] { return served("tiny.test", "Hello from the road"); }))
        << fetch("tiny.test").second << log();
    // The database and its login are the contract's and hold the page's row.
    const std::string db = query("SELECT DB_NAME FROM DBS, APPS WHERE APP_DBID=DB_ID AND APP_NAME='blog'");
    ASSERT_FALSE(db.empty()) << query("SELECT * FROM DBS");
    const std::string dbName = db.substr(0, db.find('\n'));
    EXPECT_EQ(dbName.rfind(contract, 0), 0u) << dbName;
    EXPECT_EQ(onServer("database", dbName), "1");
    EXPECT_NE(onServer("login", dbName), "0");

    // Removed: the installer takes its files, the panel the database, its
    // login and the row; the host serves the web space again.
    json removed = apiAs(key, "DELETE", "/accounts/" + contract + "/apps/blog");
    ASSERT_EQ(removed["status"], 204) << removed.dump();
    EXPECT_TRUE(waitFor([&] { return installation(key, contract, "blog") == json(404); }, 120))
        << installation(key, contract, "blog").dump() << log();
    EXPECT_FALSE(std::filesystem::exists(home + "/apps/blog")) << home;
    EXPECT_TRUE(waitFor([&] { return onServer("database", dbName) == "0" && onServer("login", dbName) == "0"; }))
        << log();
    // The rows go when the panel books the agent's answers, which come
    // after the server dropped them.
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM DBS WHERE DB_NAME='" + dbName + "'") == "0\n"; }))
        << query("SELECT * FROM DBS") << log();
    EXPECT_TRUE(RealService::eventually([&] { return fetch("tiny.test").second.find("title:") == std::string::npos; }))
        << fetch("tiny.test").second;
}

// A step that fails leaves the installation in the error state with the
// installer's text, and its removal still cleans up.
TEST_F(AppRoad, AFailingInstallerLeavesTheErrorStateWithItsText)
{
    stockWebServer();
    ASSERT_NO_FATAL_FAILURE(panelWithCatalogue());
    ASSERT_NO_FATAL_FAILURE(manageHostsDatabaseServer());
    webServerOfThePanelHost();
    const std::string contract = uniqueName("qa");
    const std::string key = contractWithSite("A200", contract, "fail.test");
    ASSERT_FALSE(HasFailure());
    const std::string tiny = entry(key, "tinyapp");
    json vars = apiAs(key, "GET", "/apps/" + tiny + "/install/" + contract);
    ASSERT_EQ(vars["status"], 200) << vars.dump() << log();

    // The installer refuses the administrator's address and exits with an
    // error, after the panel made the database.
    json made = apiAs(key, "POST", "/apps/" + tiny + "/install/" + contract,
                      {{"name", "broken"}, {"domain", "fail.test"},
                       {"vars", {{"SITE_TITLE", "Never shown"}, {"ADMIN_MAIL", "no address"}}}});
    ASSERT_EQ(made["status"], 204) << made.dump() << log();
    EXPECT_TRUE(reaches(key, contract, "broken", "error"))
        << installation(key, contract, "broken").dump() << log();
    json failed = installation(key, contract, "broken");
    EXPECT_EQ(failed.value("statusMsg", ""), "not an address: no address") << failed.dump();
    EXPECT_EQ(fetch("fail.test").second.find("Never shown"), std::string::npos);

    json removed = apiAs(key, "DELETE", "/accounts/" + contract + "/apps/broken");
    ASSERT_EQ(removed["status"], 204) << removed.dump();
    EXPECT_TRUE(waitFor([&] { return installation(key, contract, "broken") == json(404); }, 120))
        << installation(key, contract, "broken").dump() << log();
    // The database's rows go with the agent's answers to their removal.
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM DBS") == "0\n"; }))
        << query("SELECT * FROM DBS") << log();
}

} // namespace approad_test
