// The application road through the real programs: a repository on loopback
// HTTPS (a CA of the test's own) publishes a catalogue with the test tree's
// installer; the panel takes the catalogue from it, a customer's API key
// installs the application into the contract's web space, the panel host's
// own agent downloads and runs the installer, the panel makes the
// application's database on the suite's MariaDB (the host's database
// server), and Debian's Apache with PHP-FPM serves the application's page,
// which reads that database. Its removal takes files, database and login.

#include "HostFtpDbRoad.h"

#include "MariaDbTestServer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace approad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const std::string kInstallers = std::string(QV_TEST_SOURCE_DIR) + "/data/appinstaller/";

// An HTTPS server of a directory on a free loopback port; prints its port.
const char* const kRepoServer = R"(
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

// A Unix socket at a path that relays every connection to a TCP port on
// loopback, open to every user; prints a line once it listens.
const char* const kSocketRelay = R"(
import asyncio, os, sys
path, port = sys.argv[1], int(sys.argv[2])
async def pipe(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    finally:
        w.close()
async def serve(r, w):
    tr, tw = await asyncio.open_connection("127.0.0.1", port)
    await asyncio.gather(pipe(r, tw), pipe(tr, w), return_exceptions=True)
async def main():
    srv = await asyncio.start_unix_server(serve, path)
    os.chmod(path, 0o666)
    print(1, flush=True)
    await srv.serve_forever()
asyncio.run(main())
)";

class AppRoad : public HostFtpDbRoad {
protected:
    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        // The web-space user reads the application data cache below it.
        ::chmod(tmp.path().c_str(), 0755);
        systemUser("quintovale");
        ASSERT_NO_FATAL_FAILURE(repository());
        ASSERT_NO_FATAL_FAILURE(databaseServerOfTheHost());
        ASSERT_NO_FATAL_FAILURE(phpReachesTheDatabaseServer());
        // The agent trusts the repository's CA for that repository alone
        // and keeps its caches in the test's directory.
        extraConfig += "app_repository = " + base + "\napp_repository_ca = " + tmp / "pki/repo-ca.pem" +
                       "\napp_installer_cache = " + tmp / "cache/installer" + "\napp_data_cache = " +
                       tmp / "cache/downloads" + "\nhttp_htdocs_path = htdocs\n";
    }

    void TearDown() override
    {
        HostFtpDbRoad::TearDown();
        for (const auto& stem : contracts)
            dropDatabasesOf(stem);
        socketRelay.reset();
        if (madeDefaultSocket)
            ::unlink(kDefaultSocket);
        repoServer.reset();
    }

    // The repository's CA and server certificate, its directory with the
    // catalogue and the installers, and its server.
    void repository()
    {
        const std::string d = tmp / "pki";
        std::filesystem::create_directories(d);
        std::ofstream(d + "/repo-ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
                 {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                  "/CN=Repository Test CA", "-days", "1", "-keyout", d + "/repo-ca.key", "-out", d + "/repo-ca.pem"},
                 {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                  "/CN=127.0.0.1", "-keyout", d + "/repo.key", "-out", d + "/repo.csr"},
                 {"openssl", "x509", "-req", "-in", d + "/repo.csr", "-CA", d + "/repo-ca.pem", "-CAkey",
                  d + "/repo-ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/repo-ext.cnf", "-out",
                  d + "/repo.pem"},
             }) {
            auto r = testsupport::run(cmd);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        std::filesystem::create_directories(tmp / "repo/qv3");
        json doc{{"version", 1}, {"repo", json::array()}, {"versions", json::array()}, {"texts", json::array()}};
        unsigned id = 0;
        for (const char* name : {"tinyapp"}) {
            const std::string path = tmp / ("repo/qv3/" + std::string(name));
            std::filesystem::copy_file(kInstallers + name + ".php", path);
            auto z = testsupport::run({"/usr/bin/gzip", "-kf", path});
            ASSERT_EQ(z.status, 0) << z.out;
            auto s = testsupport::run({"/usr/bin/sha1sum", path});
            ASSERT_EQ(s.status, 0) << s.out;
            std::ofstream(tmp / ("repo/qv3/" + std::string(name) + ".png")) << "PNG of " << name;
            ++id;
            doc["repo"].push_back({{"id", id}, {"rev", 1}, {"name", name}, {"icon", std::string(name) + ".png"}});
            doc["versions"].push_back({{"id", id * 10}, {"rev", 1}, {"appid", id}, {"version_str", "1.0"},
                                       {"version_major", 1}, {"version_minor", 0}, {"inst_name", name},
                                       {"inst_sha1", s.out.substr(0, 40)}, {"inst_version", 1},
                                       {"release_date", "2026-01-02 00:00:00"}, {"rq_php_min", "8.1"}});
            doc["texts"].push_back({{"rev", 1}, {"appid", id}, {"lang", "en"}, {"title", std::string("Tiny ") + name},
                                    {"desc_short", std::string("About ") + name}});
        }
        std::ofstream(tmp / "repo/qv3/repo-v3.json") << doc.dump();
        std::ofstream(tmp / "repo.py") << kRepoServer;
        repoServer = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", tmp / "repo.py", tmp / "repo", d + "/repo.pem", d + "/repo.key"});
        base = "https://127.0.0.1:" + std::to_string(repoServer->port());
    }

    // A database on the panel's own host is named "localhost" to the
    // installer, which PHP reaches at its default socket, as on a host with
    // Debian's MariaDB. The suite's server keeps its socket where only root
    // reaches it, so that place relays to its loopback port, unless a
    // server is there already.
    void phpReachesTheDatabaseServer()
    {
        struct stat st {};
        if (::lstat(kDefaultSocket, &st) == 0)
            return;
        std::filesystem::create_directories("/run/mysqld");
        std::ofstream(tmp / "relay.py") << kSocketRelay;
        socketRelay = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", tmp / "relay.py", kDefaultSocket, std::to_string(mariadbtest::server().port)});
        madeDefaultSocket = true;
    }

    // The panel with its catalogue from the test's repository: the
    // administrator names it as the repository (base and CA set) and points
    // the default source there, as for a mirror, and the panel takes the
    // catalogue soon after its start.
    void panelWithCatalogue()
    {
        startPanel();
        stop();
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('apps.repo.baseUrl', '" + base + "')");
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('apps.repo.caFile', '" + tmp / "pki/repo-ca.pem" + "')");
        ASSERT_EQ(query("SELECT COUNT(*) FROM APPREPOSOURCE WHERE AS_DISABLED=0"), "1\n");
        sql("UPDATE APPREPOSOURCE SET AS_URL='" + base + "/qv3/repo-v3.json'");
        start();
        ASSERT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM APPREPO") == "1\n"; }, 60))
            << query("SELECT * FROM APPREPOSOURCE") << log();
        // The icons lie where the panel serves its own files.
        EXPECT_EQ(testsupport::readFile(tmp / "htdocs/tinyapp.png"), "PNG of tinyapp");
    }

    // A customer with a contract of web space with PHP, databases and
    // applications on the panel's host, its domain served from its web
    // space; the customer's key.
    std::string contractWithSite(const std::string& number, const std::string& contract, const std::string& domain)
    {
        const std::string customer = makeCustomer(number);
        contracts.push_back(contract);
        json made = makeWebContract(customer, contract, 100,
                                    {{"php", "FPM"}, {"dbserver", "localhost"}, {"databases", 3}, {"apps", 3}, {"extDomains", 1},
                                     {"api", true}});
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        EXPECT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
        const std::string key = customerKey(number);
        json zone = apiAs(key, "POST", "/domains",
                          {{"account", contract}, {"domain", domain},
                           {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        EXPECT_EQ(zone["status"], 201) << zone.dump() << log();
        return key;
    }

    // The catalogue entry's id as the caller sees it.
    std::string entry(const std::string& key, const std::string& name)
    {
        json list = apiAs(key, "GET", "/apps");
        EXPECT_EQ(list["status"], 200) << list.dump();
        for (const json& e : list["body"].value("data", json::array()))
            if (e.value("name", "") == name)
                return e.value("id", "");
        ADD_FAILURE() << name << " not listed: " << list.dump();
        return "";
    }

    // The installation's view, or its status code when there is none.
    json installation(const std::string& key, const std::string& contract, const std::string& name)
    {
        json got = apiAs(key, "GET", "/accounts/" + contract + "/apps/" + name);
        return got["status"] == 200 ? got["body"]["data"] : json(got["status"]);
    }
    bool reaches(const std::string& key, const std::string& contract, const std::string& name,
                 const std::string& status, double seconds = 120)
    {
        return waitFor([&] { return installation(key, contract, name).value("status", "") == status; }, seconds);
    }

    static constexpr const char* kDefaultSocket = "/run/mysqld/mysqld.sock";
    std::unique_ptr<testsupport::PeerProcess> repoServer, socketRelay;
    std::string base;
    std::vector<std::string> contracts;
    bool madeDefaultSocket = false;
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
    EXPECT_TRUE(RealService::eventually(
        [&] { return fetch("tiny.test") == std::make_pair(std::string("200"), std::string("title: Hello from the road\n")); }))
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
    EXPECT_EQ(query("SELECT COUNT(*) FROM DBS WHERE DB_NAME='" + dbName + "'"), "0\n");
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
    EXPECT_NE(failed.dump().find("not an address: no address"), std::string::npos) << failed.dump();
    EXPECT_EQ(fetch("fail.test").second.find("Never shown"), std::string::npos);

    json removed = apiAs(key, "DELETE", "/accounts/" + contract + "/apps/broken");
    ASSERT_EQ(removed["status"], 204) << removed.dump();
    EXPECT_TRUE(waitFor([&] { return installation(key, contract, "broken") == json(404); }, 120))
        << installation(key, contract, "broken").dump() << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM DBS"), "0\n");
}

} // namespace approad_test
