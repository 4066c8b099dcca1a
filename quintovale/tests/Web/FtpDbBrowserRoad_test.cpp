// A web space's FTP account and a database worked on in Chromium alone,
// against the real programs: the service as root with the panel host's own
// agent and its Lua scripts writing under a private root, Debian's ProFTPD
// started there from the configuration the scripts wrote, and the suite's
// MariaDB laid out as the host's database server. The administrator hands
// both services to the panel through REST (with the database tool's
// address and its sign-on switched on) and makes a customer with its login
// and its contract; the browser script then logs in as the customer, adds
// an FTP account in the web space's FTP view and uploads with curl, makes a
// database with its login and logs in with mysql, changes its password,
// downloads its dump, switches the database's sign-on to the database tool
// on and signs on, and removes the FTP account and the database after
// their confirmation.
// What the browser left is checked again here with curl and mysql.

#include "Web/BrowserRoad.h"
#include "HostFtpDbRoad.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ftpdbbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class FtpDbBrowserRoad : public browserroad::BrowserRoad<HostFtpDbRoad> {
protected:
    // The customer's login in the browser.
    static inline const std::string kCustomer = "roadkundin";
    static inline const std::string kCustomerPassword = "Kundin!Road42";

    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        stem = "qvf" + std::to_string(::getpid() % 100000) + "n";
        dropDatabasesOf(stem);
    }

    void TearDown() override
    {
        HostFtpDbRoad::TearDown();
        dropDatabasesOf(stem);
    }

    // Contracts, and so the databases and logins the panel names after
    // them, begin with the stem.
    std::string stem;
};

TEST_F(FtpDbBrowserRoad, AnFtpAccountAndADatabaseAreMadeUsedAndRemovedInTheBrowser)
{
    if (const std::string why = browserroad::missing({"/usr/bin/mysql", "/usr/bin/curl"}); !why.empty())
        GTEST_SKIP() << why;
    if (!browserroad::found(RealService::proftpdPrefix() + "/usr/sbin/proftpd"))
        GTEST_SKIP() << "ProFTPD is not installed";

    extraConfig += "resource_path = " QV_RES_DIR "\n";
    // A stock host: the web space's site is configured too, by Apache with
    // PHP-FPM, as on the customer's server.
    stockWebServer();
    ftpServerOfTheHost();
    ASSERT_NO_FATAL_FAILURE(databaseServerOfTheHost());
    startPanel();
    ASSERT_NO_FATAL_FAILURE(webServerOfThePanelHost());
    ASSERT_NO_FATAL_FAILURE(manageHostsFtpServer());
    ASSERT_NO_FATAL_FAILURE(manageHostsDatabaseServer());
    // The database tool of the server, whose sign-on page the script
    // serves on this port.
    const int tool = testsupport::freePort();
    const std::string toolUrl = "http://127.0.0.1:" + std::to_string(tool) + "/dbtool";
    json withTool = api("PATCH", "/servers/localhost/db/mysql", {{"adminUrl", toolUrl}, {"adminSso", true}});
    ASSERT_EQ(withTool["status"], 204) << withTool.dump() << log();

    // The customer with its login, and its contract with web space, FTP
    // accounts and databases on the panel's host.
    json contact = api("POST", "/contacts", {{"type", "person"}, {"firstName", "Road"}, {"lastName", "Kundin"},
                                             {"email", "road@example.org"}, {"countryCode", "DE"}});
    ASSERT_EQ(contact["status"], 201) << contact.dump();
    const std::string contactId = contact["body"]["data"].value("id", "");
    json customer = api("POST", "/customers", {{"id", "F100"}, {"contact", contactId},
                                               {"user", {{"login", kCustomer}, {"password", kCustomerPassword},
                                                         {"contact", contactId}}}});
    ASSERT_EQ(customer["status"], 201) << customer.dump();
    const std::string name = uniqueName(stem.substr(0, 3));
    ASSERT_EQ(name.rfind(stem, 0), 0u) << name;
    json made = makeWebContract("F100", name, 100, {{"ftpAccounts", 3}, {"dbserver", "localhost"}, {"databases", 3}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string web = webPath(name);

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/ftpdb-road";
    const std::string result = tmp / "road-result.json";
    const json settings{{"base", panelBase()},
                        {"login", kCustomer},
                        {"password", kCustomerPassword},
                        {"account", name},
                        {"ftp_port", svc.ftpPort()},
                        {"mysql_port", mariadbtest::server().port},
                        {"tool_port", tool},
                        {"downloads", std::string(tmp / "downloads")},
                        {"result", result},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("ftpdb_road.py", settings)();
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    EXPECT_EQ(road.status, 0) << road.out << "\n" << proftpdLog() << "\n"
                              << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();

    // What the script made and used, as it reports it.
    json done = json::parse(testsupport::readFile(result), nullptr, false);
    ASSERT_TRUE(done.is_object()) << testsupport::readFile(result) << road.out;
    const std::string ftpLogin = done.value("ftpLogin", ""), ftpPassword = done.value("ftpPassword", "");
    const std::string database = done.value("database", ""), dbLogin = done.value("dbLogin", "");
    ASSERT_FALSE(ftpLogin.empty() || database.empty() || dbLogin.empty()) << done.dump();

    // The uploaded file is in the web space under the account's folder,
    // written as the web space's user.
    const std::string uploaded = web + "/htdocs/road-upload.txt";
    struct stat st {};
    ASSERT_EQ(::stat(uploaded.c_str(), &st), 0) << uploaded << "\n" << proftpdLog();
    const passwd* owner = ::getpwnam(name.c_str());
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(st.st_uid, owner->pw_uid);
    EXPECT_EQ(testsupport::readFile(uploaded), done.value("ftpContent", "?"));

    // Removed in the browser: ProFTPD refuses the login (curl's 67), the
    // database and its login are gone from the server and the panel
    // forgets them.
    EXPECT_TRUE(waitFor([&] { return ftp({"--list-only", ftpUrl("/")}, ftpLogin, ftpPassword).status == 67; }))
        << proftpdLog();
    EXPECT_TRUE(waitFor([&] { return onServer("database", database) == "0" && onServer("login", dbLogin) == "0"; }))
        << log();
    // The rows go when the panel books the agent's answers, which come
    // after the server dropped them.
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM DBS WHERE DB_NAME='" + database + "'") == "0\n"; }))
        << query("SELECT * FROM DBS") << log();
    auto refused = asLogin(dbLogin, done.value("dbPassword", ""), "SELECT 1");
    EXPECT_NE(refused.out.find("ERROR 1045 "), std::string::npos) << refused.out;

    for (const char* shot : {"road-ftp.png", "road-ftp-new.png", "road-ftp-remove.png", "road-databases.png",
                             "road-database-new.png", "road-database.png", "road-database-dump.png",
                             "road-database-sso.png", "road-database-remove.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace ftpdbbrowserroad_test
