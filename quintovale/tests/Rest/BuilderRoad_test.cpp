// A site-builder site on the road through the running program: the service
// as root with its SQLite database, the site builder of the test tree found
// in its extension directory at start, the panel host's own agent running
// the system's Lua scripts on Debian's Apache and ProFTPD under a private
// root, and an API client of the administrator. The provider configures the
// builder, a contract gets it, a site is made on a host of the contract; the
// agent makes the site's deploy FTP account, the builder makes the site, and
// what the builder publishes through that account is what Apache serves on
// the host. Removing the site takes the host off the site's directory, the
// deploy account off the FTP server and the row out of the panel.

#include "HostFtpDbRoad.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace builderroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class BuilderRoad : public HostFtpDbRoad {
protected:
    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        namespace fs = std::filesystem;
        const std::string lib = tmp / "lib";
        extDir = lib + "/extensions";
        fs::create_directories(extDir);
        fs::copy_file(QV_TEST_SOURCE_DIR "/extensions/pagesmith", extDir + "/pagesmith");
        ::chmod((extDir + "/pagesmith").c_str(), 0755);
        // The programs run as the panel server's user and keep their state
        // next to themselves.
        ASSERT_EQ(::chown(extDir.c_str(), nobodyUid, nogroupGid), 0);
        extraConfig += "libexec_path = " + lib + "\n";
    }

    // What the site builder keeps: its tenants, their sites and the log
    // of what it was asked.
    json builderState() const
    {
        return json::parse(readFile(extDir + "/.pagesmith-state/state.json"), nullptr, false);
    }

    // The last request of the builder's log for a command.
    json lastAsked(const std::string& command) const
    {
        json found;
        const json state = builderState();
        if (state.is_object())
            for (const json& run : state["log"])
                if (run.value("command", "") == command)
                    found = run;
        return found;
    }

    std::string value(const std::string& sql)
    {
        std::string out = query(sql);
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    std::string extDir;
};

} // namespace

TEST_F(BuilderRoad, APublishedSiteIsServedOnItsHostUntilItIsRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    stockWebServer();
    ftpServerOfTheHost();
    startPanel();
    ASSERT_TRUE(waitFor([&] { return api("GET", "/panel/extensions/pagesmith")["status"] == 200; }))
        << api("GET", "/panel/extensions").dump() << log();
    webServerOfThePanelHost();
    ASSERT_NO_FATAL_FAILURE(manageHostsFtpServer());

    // The provider's configuration of the builder; a contract that uses it.
    const json config = {{"apiUrl", "https://partner.pagesmith.example/"},
                         {"apiToken", "Tok3nTok3nTok3nTok3n"},
                         {"plan", "basic"},
                         {"publish", {{"host", "ftp.example.net"}, {"username", "builder"}, {"password", "x-4711"}}}};
    const json configured = api("POST", "/panel/extensions/pagesmith", {{"name", "shop"}, {"config", config}});
    ASSERT_EQ(configured["status"], 201) << configured.dump() << log();
    const std::string name = uniqueName("sb");
    const json made = makeOwnWebContract(name, {{"ftpAccounts", 2}, {"sitebuilder", {{"software", "shop"}, {"sites", 2}}}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const json zone = api("POST", "/domains", {{"account", name}, {"domain", "builder.test"}, {"www", true}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();

    // The site: answered at once, made in the background.
    const std::string sites = "/accounts/" + name + "/buildersites";
    const json site = api("POST", sites, {{"domain", "www.builder.test"}});
    ASSERT_EQ(site["status"], 200) << site.dump() << log();
    EXPECT_EQ(site["location"], "/quintovale/api/v1" + sites + "/www.builder.test");
    const auto state = [&] { return api("GET", sites + "/www.builder.test")["body"]["data"].value("status", ""); };
    ASSERT_TRUE(waitFor([&] { return state() == "Ok"; }, 90))
        << api("GET", sites + "/www.builder.test").dump() << "\n"
        << value("SELECT AC_LOGIN, AC_STATUS FROM ACCOUNTS WHERE AC_INTERNAL=1") << "\n"
        << log();
    // The builder got the deploy account the agent made, and has the site.
    const json added = lastAsked("addObjectConfig");
    ASSERT_TRUE(added.is_object()) << builderState().dump();
    const json& deploy = added["request"]["object"]["config"]["ftpaccount"];
    const std::string login = deploy.value("login", "");
    const std::string password = deploy.value("password", "");
    ASSERT_FALSE(login.empty()) << added.dump();
    EXPECT_EQ(value("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_LOGIN='" + login + "'"), "0");
    EXPECT_EQ(added["request"]["object"]["config"]["domain"], "www.builder.test");

    // The builder publishes through the deploy account, as its vendor's
    // servers do; the files land in the site's directory as the web
    // space's user, and Apache serves them on the site's host.
    const std::string page = svc.path("/publish.html");
    std::ofstream(page) << "<h1>made with the builder</h1>\n";
    testsupport::RunResult put;
    ASSERT_TRUE(waitFor([&] {
        put = ftp({"-T", page, ftpUrl("/index.html")}, login, password);
        return put.status == 0;
    })) << put.out << proftpdLog() << log();
    const std::string siteDir = webPath(name) + "/" + value("SELECT SBS_PATH FROM SBSITES");
    struct stat st {};
    ASSERT_EQ(::stat((siteDir + "/index.html").c_str(), &st), 0) << siteDir;
    EXPECT_EQ(st.st_uid, ::getpwnam(name.c_str())->pw_uid);
    const auto served = std::make_pair(std::string("200"), std::string("<h1>made with the builder</h1>\n"));
    EXPECT_TRUE(RealService::eventually([&] { return fetch("www.builder.test") == served; }))
        << fetch("www.builder.test").first << " " << fetch("www.builder.test").second << "\n"
        << testsupport::run({"/bin/sh", "-c", "cat " + svc.path("/etc/apache2/sites-enabled/qv-" + name + ".conf")}).out
        << log();
    // The web space's own root is not what the host shows.
    std::ofstream(webPath(name) + "/htdocs/index.html") << "the web space\n";
    EXPECT_EQ(fetch("www.builder.test"), served);

    // The editor, for the person who opens the site.
    const json open = api("GET", sites + "/www.builder.test/open");
    ASSERT_EQ(open["status"], 200) << open.dump() << log();
    const std::string siteId = builderState()["tenants"].begin().value()["sites"].begin().key();
    const std::string url = open["body"]["data"].value("url", "");
    EXPECT_EQ(url.rfind("https://partner.pagesmith.example/editor/" + siteId + "?token=", 0), 0u) << url;

    // Removal: the host no longer shows the site, the builder drops it, the
    // agent the deploy account, and the panel the row.
    const json gone = api("DELETE", sites + "/www.builder.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] { return fetch("www.builder.test") != served; }))
        << fetch("www.builder.test").second << log();
    EXPECT_TRUE(waitFor([&] { return value("SELECT COUNT(*) FROM SBSITES") == "0"; }, 90))
        << value("SELECT SBS_STATUS, SBS_STATUSMSG FROM SBSITES") << log();
    EXPECT_EQ(value("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='" + login + "'"), "0");
    EXPECT_TRUE(builderState()["tenants"].begin().value()["sites"].empty()) << builderState().dump();
    EXPECT_NE(ftp({"--list-only", ftpUrl("/")}, login, password).status, 0) << "the deploy account still logs in";
    EXPECT_EQ(api("GET", sites + "/www.builder.test")["status"], 404);
    EXPECT_EQ(api("GET", sites)["body"]["data"], json::array());
}

} // namespace builderroad_test
