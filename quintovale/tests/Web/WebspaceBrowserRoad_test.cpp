// A web space worked on in Chromium alone, against the real programs: the
// service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's Apache and PHP-FPM started there by
// the agent. The test makes the contract with its site through REST; the
// browser script then uploads the site's index.php in the file manager,
// changes it in the editor, removes a file after its confirmation and runs
// `id -un` in the terminal, and curl sees each step served by Apache. What
// the browser did is checked again here, on the files and through curl.
// The agent's systemd client talks to the tests' systemd manager on a
// private bus: the server's page shows the web server's unit running, and
// its restart button reaches the manager.

#include "FakeSystemd.h"
#include "WebRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace webspacebrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

bool found(const std::string& program)
{
    return ::access(program.c_str(), X_OK) == 0;
}

class WebspaceBrowserRoad : public WebRoad {
protected:
    // The administrator's password, set as an installation sets it.
    static inline const std::string kPassword = "Road!Browser42";

    void setPassword()
    {
        setenv("QVINITPW", kPassword.c_str(), 1);
        auto r = qv({"-c", conf, "--pwreset"});
        unsetenv("QVINITPW");
        ASSERT_EQ(r.status, 0) << r.out;
    }
};

TEST_F(WebspaceBrowserRoad, ASiteIsMadeAndChangedInTheBrowser)
{
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        if (!found(program))
            GTEST_SKIP() << program << " is not installed";
    if (testsupport::run({"/usr/bin/python3", "-c", "import selenium"}).status != 0)
        GTEST_SKIP() << "python3-selenium is not installed";

    mkdir((tmp / "dbus").c_str(), 0755);
    fakesystemd::PrivateBus bus(tmp / "dbus");
    ASSERT_EQ(access(bus.socket.c_str(), F_OK), 0) << "dbus-daemon did not start";
    fakesystemd::FakeManager manager(bus.address());
    manager.setState("apache2.service", "active");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } unset;

    extraConfig += "resource_path = " QV_RES_DIR "\nlibexec_path = " QVTERM_DIR "\n";
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    setPassword();
    ASSERT_FALSE(HasFailure());

    const std::string name = uniqueName("wb");
    // FTP accounts give the administrator the files and terminal rights on
    // its own contract; the shell lets the terminal in.
    json made = makeOwnWebContract(name, {{"php", "FPM"}, {"ftpAccounts", 5}, {"shell", "webShell"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    const std::string host = name + ".test";
    json zone = api("POST", "/domains", {{"account", name}, {"domain", host},
                                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The site is up (Apache's answer for the empty folder) before the
    // browser starts.
    ASSERT_TRUE(RealService::eventually([&] { return fetch(host).first == "403" || fetch(host).first == "200"; }))
        << fetch(host).first << "\n" << log();

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/webspace-road";
    const json settings{{"base", "http://localhost:" + std::to_string(httpPort) + "/quintovale"},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", name},
                        {"user", name},
                        {"host", host},
                        {"port", svc.httpPort()},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const std::string settingsFile = tmp / "road.json";
    std::ofstream(settingsFile) << settings.dump();
    auto road = testsupport::run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/browser/webspace_road.py", settingsFile});
    if (road.status == 77)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();

    // What the browser left: the edited page, served; the removed file gone.
    EXPECT_EQ(fetch(host), std::make_pair(std::string("200"), std::string("edited-49\n")));
    std::string page = testsupport::readFile(home + "/htdocs/index.php");
    EXPECT_NE(page.find("'edited-'"), std::string::npos) << page;
    struct stat st {};
    ASSERT_EQ(::stat((home + "/htdocs/index.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(name.c_str())->pw_uid) << "written as the web space's user";
    EXPECT_NE(::stat((home + "/htdocs/old.html").c_str(), &st), 0) << "the removed file";
    // The restart the browser asked for reached systemd with the web
    // server's own unit.
    bool restarted = false;
    for (const auto& [method, unit, mode] : manager.calls())
        restarted = restarted || (method == "RestartUnit" && unit == "apache2.service" && mode == "replace");
    EXPECT_TRUE(restarted) << log();
    for (const char* shot : {"road-files.png", "road-editor.png", "road-remove-confirm.png", "road-terminal.png",
                             "road-server-units.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace webspacebrowserroad_test
