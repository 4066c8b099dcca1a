// A protected directory made through REST guards the real site: the panel
// sends its web space's logins (bcrypt hashes) and the directory to the
// panel host's own agent, whose Lua scripts write the password file and the
// host configuration of the test's Apache; curl then needs the password.
// Paths and logins that could reach the configuration as something else are
// refused before anything is stored, and a read-only key changes nothing.

#include "WebRoadFixture.h"

#include "ServiceApiKey.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace webprotectroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

// Adds to the shared road fixture a look at the site from outside. The tests change protection
// through the panel's REST interface and, where a web server runs, read the effect as an HTTP
// status.
class WebProtectRoad : public WebRoad {
protected:
    // The panel as installed: the administrator's right to protect the
    // directories of its own web space comes with that contract.
    void startProtectPanel() { startPanel(); }

    // curl's status code for a path of the host, with "login:password" or
    // without credentials.
    std::string statusOf(const std::string& host, const std::string& urlPath, const std::string& credentials = "")
    {
        const std::string port = std::to_string(svc.httpPort());
        std::vector<std::string> args{"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "--resolve",
                                      host + ":" + port + ":127.0.0.1", "-w", "%{http_code}"};
        // Without -u curl sends no Authorization header, which is how an anonymous visitor is told
        // apart from one with a wrong password. With it, curl splits the text at the first colon.
        if (!credentials.empty()) {
            args.push_back("-u");
            args.push_back(credentials);
        }
        args.push_back("http://" + host + ":" + port + urlPath);
        return testsupport::run(args).out;
    }
};

// The steps build on one another: open site, protected directory, new password, second login, no
// logins, protection removed. Each change is polled for at the site, because the REST answer can
// come before the web server has taken it.
TEST_F(WebProtectRoad, AProtectedDirectoryAsksForItsLoginsPassword)
{
    stockWebServer();
    startProtectPanel();
    webServerOfThePanelHost();
    const std::string name = uniqueName("wpr");
    json made = makeOwnWebContract(name, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    // These files are the test's own, so their modes are set explicitly and do not depend on the
    // umask: the web server needs search permission on the directory and read permission on the
    // scripts.
    std::filesystem::create_directories(home + "/htdocs/private");
    std::ofstream(home + "/htdocs/index.php") << "<?php echo \"open\\n\";\n";
    std::ofstream(home + "/htdocs/private/index.php") << "<?php echo \"secret\\n\";\n";
    ::chmod((home + "/htdocs/private").c_str(), 0755);
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);
    ::chmod((home + "/htdocs/private/index.php").c_str(), 0644);
    // The document root is htdocs, so the URL /private/ is the directory that the protection calls
    // name as htdocs/private, relative to the web space.
    json zone = api("POST", "/domains",
                    {{"account", name}, {"domain", "prot.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                           {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The directory has to answer 200 first. Otherwise a later 401 or 403 would not show that the
    // protection caused it.
    ASSERT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/") == "200"; }))
        << statusOf("prot.test", "/private/") << log();

    const std::string base = "/webspace/" + name + "/protect";
    json user = api("POST", base + "/users", {{"user", "alice"}, {"password", "s3cret pw"}});
    ASSERT_EQ(user["status"], 201) << user.dump() << log();
    const std::string stored = query("SELECT PU_PASSWORD FROM PWUSERS WHERE PU_LOGIN='alice'");
    // An empty query result fails here as a plain mismatch, since substr(0, 4) of an empty string
    // is empty and does not throw.
    EXPECT_EQ(stored.substr(0, 4), "$2y$") << stored;
    // A second login that this directory does not let in.
    ASSERT_EQ(api("POST", base + "/users", {{"user", "bob"}, {"password", "bobs pw"}})["status"], 201);
    json dir = api("POST", base + "/directories",
                   {{"path", "htdocs/private"}, {"title", "Members only"}, {"users", {"alice"}}});
    ASSERT_EQ(dir["status"], 201) << dir.dump() << log();

    ASSERT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/") == "401"; }))
        << statusOf("prot.test", "/private/") << log();
    // The poll above has already seen the protection in force, so a single request is enough for a
    // refusal.
    EXPECT_EQ(statusOf("prot.test", "/private/", "alice:wrong"), "401");
    // Bob's password is right, but he is not in this directory's list. A configuration that let in
    // any known login would answer 200 here.
    EXPECT_EQ(statusOf("prot.test", "/private/", "bob:bobs pw"), "401");
    EXPECT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/", "alice:s3cret pw") == "200"; }))
        << log();
    // The parent directory stays open: protection covers htdocs/private and not the whole document
    // root.
    EXPECT_EQ(statusOf("prot.test", "/"), "200");

    // Neither list nor read shows a password or its hash.
    json users = api("GET", base + "/users");
    ASSERT_EQ(users["status"], 200) << users.dump();
    EXPECT_EQ(users["body"]["data"].dump().find("$2y$"), std::string::npos) << users.dump();
    // Searching the dumped text finds a key ending in password at any depth, so a nested field
    // would be noticed too.
    EXPECT_EQ(users["body"]["data"].dump().find("password\""), std::string::npos) << users.dump();
    json one = api("GET", base + "/directories?path=htdocs/private");
    ASSERT_EQ(one["status"], 200) << one.dump();
    EXPECT_EQ(one["body"]["data"]["users"], json({"alice"}));
    // The logins of the web space are split in two: those let in, and those that could still be
    // added.
    EXPECT_EQ(one["body"]["data"]["availableUsers"], json({"bob"}));

    // A new password is what the site then asks for.
    ASSERT_EQ(api("PATCH", base + "/users/alice", {{"password", "n3w pw"}})["status"], 204);
    EXPECT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/", "alice:n3w pw") == "200"; }))
        << log();
    // The old password is tried after the new one has worked. Asked earlier, it could still be
    // accepted, because the site might not have the change yet.
    EXPECT_EQ(statusOf("prot.test", "/private/", "alice:s3cret pw"), "401");

    // Letting bob in too.
    ASSERT_EQ(api("PATCH", base + "/directories", {{"path", "htdocs/private"}, {"users", {"alice", "bob"}}})["status"],
              204);
    EXPECT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/", "bob:bobs pw") == "200"; }))
        << log();

    // A directory left without logins stays shut, for every password.
    ASSERT_EQ(api("PATCH", base + "/directories", {{"path", "htdocs/private"}, {"users", json::array()}})["status"], 204);
    // Bob got 200 just before, so his 403 marks the moment the empty list arrives. It is 403 and
    // not 401 because no credentials could help, and the anonymous request below gets the same.
    EXPECT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/", "bob:bobs pw") == "403"; }))
        << log();
    EXPECT_EQ(statusOf("prot.test", "/private/", "alice:n3w pw"), "403");
    EXPECT_EQ(statusOf("prot.test", "/private/"), "403");

    // Removing the directory opens it again.
    json gone = api("DELETE", base + "/directories?path=htdocs/private");
    ASSERT_EQ(gone["status"], 204) << gone.dump();
    EXPECT_TRUE(RealService::eventually([&] { return statusOf("prot.test", "/private/") == "200"; })) << log();
}

// No web server is set up here: the evidence is the REST status and the rows left in the database.
TEST_F(WebProtectRoad, HostileInputIsRefusedBeforeItIsStored)
{
    startProtectPanel();
    const std::string name = uniqueName("wph");
    json made = makeOwnWebContract(name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string base = "/webspace/" + name + "/protect";
    ASSERT_EQ(api("POST", base + "/users", {{"user", "alice"}, {"password", "pw one"}})["status"], 201);
    // Two directories are needed: htdocs/a is the path already taken, and htdocs/b is the one the
    // rename cases try to move.
    ASSERT_EQ(api("POST", base + "/directories", {{"path", "htdocs/a"}, {"title", "A"}, {"users", {"alice"}}})["status"],
              201);
    ASSERT_EQ(api("POST", base + "/directories", {{"path", "htdocs/b"}, {"title", "B"}, {"users", json::array()}})["status"],
              201);

    struct Case {
        // Printed on failure, since the table's cases share one assertion.
        const char* what;
        const char* method;
        // Appended to the web space's protect address, so "/users" becomes
        // "/webspace/<name>/protect/users".
        std::string path;
        json body;
        int status;
    };
    // Line feeds matter because the files written are line based: "htdocs/c\n</Directory>\nAlias /
    // /etc/" copied as it stands would close its block and add a directive. A colon separates
    // login from hash in a password file, so "eve:x" would read as login eve with hash x. A final
    // line feed has cases of its own, as many pattern dialects let $ match just before it. A
    // duplicate login is answered with 409, a duplicate path with 400.
    const std::vector<Case> cases = {
        {"'..' segment", "POST", "/directories", {{"path", "htdocs/../../etc"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"'..' at the end", "POST", "/directories", {{"path", "htdocs/.."}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"final line feed", "POST", "/directories", {{"path", "htdocs/c\n"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"directive after a line feed", "POST", "/directories",
         {{"path", "htdocs/c\n</Directory>\nAlias / /etc/"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"quote in a path", "POST", "/directories", {{"path", "htdocs/\"c"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"line feed in a title", "POST", "/directories", {{"path", "htdocs/c"}, {"title", "x\nRequire all granted"},
                                                          {"users", {"alice"}}}, 400},
        {"web server variable in a title", "POST", "/directories",
         {{"path", "htdocs/c"}, {"title", "${APACHE_RUN_USER}"}, {"users", {"alice"}}}, 400},
        {"web server variable in a path", "POST", "/directories",
         {{"path", "htdocs/${APACHE_LOG_DIR}"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"path already protected", "POST", "/directories", {{"path", "htdocs/a"}, {"title", "x"}, {"users", {"alice"}}}, 400},
        {"rename onto a protected path", "PATCH", "/directories", {{"path", "htdocs/b"}, {"newPath", "htdocs/a"}}, 400},
        {"rename with '..'", "PATCH", "/directories", {{"path", "htdocs/b"}, {"newPath", "../b"}}, 400},
        {"empty login", "POST", "/users", {{"user", ""}, {"password", "pw"}}, 400},
        {"login with a final line feed", "POST", "/users", {{"user", "eve\n"}, {"password", "pw"}}, 400},
        {"login with a colon", "POST", "/users", {{"user", "eve:x"}, {"password", "pw"}}, 400},
        {"password with a line feed inside", "POST", "/users", {{"user", "eve"}, {"password", "pw\nbob:x"}}, 400},
        {"a second alice", "POST", "/users", {{"user", "alice"}, {"password", "pw"}}, 409},
        {"renaming a login", "PATCH", "/users/alice", {{"user", "mallory"}}, 400},
    };
    // EXPECT lets the loop go on after a wrong status. A case wrongly accepted would also show up
    // in the row checks below.
    for (const Case& c : cases) {
        json answer = api(c.method, base + c.path, c.body);
        EXPECT_EQ(answer["status"], c.status) << c.what << ": " << answer.dump();
    }
    // The table checked only the status of this rename. Repeating it is possible because a refusal
    // leaves both directories in place, and this time the message is compared.
    json rename = api("PATCH", base + "/directories", {{"path", "htdocs/b"}, {"newPath", "htdocs/a"}});
    EXPECT_NE(rename.dump().find("This directory is already password-protected"), std::string::npos) << rename.dump();
    // The exact lists show that no refused case left a row and that htdocs/b kept its name. They
    // must be read before carol is added below.
    EXPECT_EQ(query("SELECT PP_PATH FROM PWPATHS ORDER BY PP_PATH"), "htdocs/a\nhtdocs/b\n");
    EXPECT_EQ(query("SELECT PU_LOGIN FROM PWUSERS ORDER BY PU_LOGIN"), "alice\n");

    // A hash handed in is only a password: what is stored is a new bcrypt
    // hash of that text, never the value itself.
    const std::string premade = "$1$abcdefgh$0123456789abcdefghijkl";
    // The text has 34 characters (3 + 8 + 1 + 22), so substr passes it on whole.
    ASSERT_EQ(api("POST", base + "/users", {{"user", "carol"}, {"password", premade.substr(0, 34)}})["status"], 201);
    const std::string stored = query("SELECT PU_PASSWORD FROM PWUSERS WHERE PU_LOGIN='carol'");
    EXPECT_EQ(stored.substr(0, 4), "$2y$") << stored;

    // A read-only key reads, and changes nothing.
    const std::string readOnly = "roadkeyreadonlyroadkeyreadonly02";
    addAdminApiKey(tmp / "db/panel.db", readOnly, "read-only", 2, {});
    const auto withKey = [&](const std::string& method, const std::string& path, const json& body) {
        // The request is built the usual way and then its Authorization header is replaced, so it
        // differs from a normal one in the key alone.
        json req = request(method, path, body);
        req["headers"]["Authorization"] = "Bearer " + readOnly;
        return browser(req);
    };
    // This success shows the key itself is accepted. The 401 answers that follow therefore come
    // from its missing right to write, not from an unknown key.
    EXPECT_EQ(withKey("GET", base + "/users", nullptr)["status"], 200);
    EXPECT_EQ(withKey("POST", base + "/users", {{"user", "dave"}, {"password", "pw"}})["status"], 401);
    EXPECT_EQ(withKey("DELETE", base + "/directories?path=htdocs/a", nullptr)["status"], 401);
    EXPECT_EQ(withKey("PATCH", base + "/users/alice", {{"password", "taken over"}})["status"], 401);
    // Both directories are still there, so the refused DELETE removed nothing.
    EXPECT_EQ(query("SELECT COUNT(*) FROM PWPATHS"), "2\n");

    // A customer's contract is not the administrator's web space: it is
    // not found there.
    const std::string other = uniqueName("wpo");
    ASSERT_EQ(makeWebContract(makeCustomer("W332"), other)["status"], 201);
    EXPECT_EQ(api("GET", "/webspace/" + other + "/protect/users/alice")["status"], 404);
    // Alice and htdocs/a do exist in the administrator's own web space, so these 404 answers
    // depend on the contract named in the address.
    EXPECT_EQ(api("DELETE", "/webspace/" + other + "/protect/directories?path=htdocs/a")["status"], 404);
    // A DELETE without a path is an error and is not taken to mean every directory.
    EXPECT_EQ(api("DELETE", base + "/directories")["status"], 400);
}

} // namespace

} // namespace webprotectroad_test
