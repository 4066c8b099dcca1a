// The application catalogue and its installations over the REST API with
// API keys, on SQLite and MariaDB. The catalogue comes from a repository
// served over HTTPS on loopback with a CA made here; the installations are
// driven by the agent's answers as they arrive over a live Qvcp connection
// of the contract's server: getvars, download, database, install,
// uninstall, each failure into the error state, and answers from a server
// that does not hold the installation, which change nothing.

#include "RestFixture.h"

#include "server/Agents/AgentAnswers.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Web/WebApp.h"
#include "server/Objects/Web/WebAppInstallation.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace webapps_test {

using namespace resttest;

// Serves the files below its root as they are at the moment of the request.
// While a file "hold" lies in the root, a request is marked ("asked") and
// held unanswered, as a slow repository would hold it.
const char* kRepoServer = R"PY(
import http.server, ssl, sys, os, time
cert, key, root = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        hold = os.path.join(root, 'hold')
        if os.path.exists(hold):
            open(os.path.join(root, 'asked'), 'w').close()
            until = time.time() + 60
            while os.path.exists(hold) and time.time() < until:
                time.sleep(0.02)
        p = os.path.normpath(os.path.join(root, self.path.split('?')[0].lstrip('/')))
        if not p.startswith(root) or not os.path.isfile(p):
            out, status = b'', 404
        else:
            with open(p, 'rb') as f:
                out, status = f.read(), 200
        self.send_response(status)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// A placeholder installer package until a real one is served beside it.
const char* kPackage = "placeholder installer package\n";

class RestWebApps : public RestAgentApi {
protected:
    static void SetUpTestSuite()
    {
        const std::string d = pki.path();
        const std::string made = testsupport::makeLoopbackPki(d, "Repository Test CA");
        ASSERT_EQ(made, "");
        std::filesystem::create_directories(root.path() + "/qv3");
        std::ofstream(root.path() + "/qv3/wiki-1.0.qvi") << kPackage;
        testsupport::RunResult sum = testsupport::run({"sha1sum", root.path() + "/qv3/wiki-1.0.qvi"});
        ASSERT_EQ(sum.status, 0) << sum.out;
        packageSha1 = sum.out.substr(0, 40);
        for (const char* icon : {"wiki.png", "blog.png"})
            std::ofstream(root.path() + "/qv3/" + icon) << "PNG of " << icon;
        repo = new testsupport::PeerProcess({"/usr/bin/python3", "-c", kRepoServer, d + "/srv.pem", d + "/srv.key",
                                             root.path()});
    }
    static void TearDownTestSuite()
    {
        delete repo;
        repo = nullptr;
    }

    void SetUp() override
    {
        RestAgentApi::SetUp();
        // The maker's own source of a new database is not reachable from
        // here; each test names the sources it needs.
        exec("DELETE FROM APPREPOSOURCE");
        cURLpp::init(nullptr, 3);
        AgentAnswers::addRoutes(*qvcpRouter);
        msgBus.init(&server->loop, [](std::function<void()> job) { job(); });
        msgBus.connect(MessageBusTypes::DatabaseCreated, UUIDv4(),
                       &Objects::WebAppInstallation::handleDbCreatedMsgBus);
        for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_CUSTOMER_CONTRACTS,
                                        Rights::HOSTING_WEBSPACE, Rights::HOSTING_RESELLING, Rights::HOSTING_APPS,
                                        Rights::HOSTING_DATABASES})
            grant(1, right);
        QvDefaults::_defaults["apps.repo.baseUrl"] = base();
        QvDefaults::_defaults["apps.repo.caFile"] = pki / "ca.pem";
        Objects::WebApp::iconDirectory = icons.path() + "/";
        for (const auto& entry : std::filesystem::directory_iterator(icons.path()))
            std::filesystem::remove(entry.path());
        std::lock_guard<std::mutex> lock(Objects::WebAppInstallation::getvarsResultMtx);
        Objects::WebAppInstallation::getvarsResult.clear();
    }
    void TearDown() override
    {
        if (other)
            Objects::Server::disconnect(other->conn);
        other.reset();
        msgBus.shutdown();
        Objects::WebApp::iconDirectory = "/var/lib/quintovale/htdocs/";
        Objects::WebApp::maxDocumentBytes = 16 * 1024 * 1024;
        QvDefaults::_defaults.clear();
        cURLpp::cleanup();
        RestAgentApi::TearDown();
    }

    static std::string base() { return "https://127.0.0.1:" + std::to_string(repo->port()); }
    static std::string sourceUrl() { return base() + "/qv3/repo-v3.json"; }

    static void writeRepo(const std::string& text, const std::string& file = "repo-v3.json")
    {
        const std::string path = root.path() + "/qv3/" + file;
        std::ofstream(path + ".new") << text;
        std::rename((path + ".new").c_str(), path.c_str());
    }

    // One application of the repository: its record, version and texts.
    struct App {
        unsigned id;
        std::string name;
        int rev = 1;
        std::string title;
        std::string sha1;
        std::string phpMin;
    };
    static App app(unsigned id, const std::string& name, int rev, const std::string& title,
                   const std::string& sha1 = "", const std::string& phpMin = "")
    {
        return App{id, name, rev, title, sha1, phpMin};
    }
    static json document(const std::vector<App>& apps)
    {
        json doc{{"version", 1}, {"repo", json::array()}, {"versions", json::array()}, {"texts", json::array()},
                 {"quintovale", {{"version", "3.4.0"}, {"int", 30400}}}};
        for (const App& a : apps) {
            doc["repo"].push_back({{"id", a.id}, {"rev", a.rev}, {"name", a.name}, {"icon", a.name + ".png"}});
            doc["versions"].push_back({{"id", a.id * 10}, {"rev", a.rev}, {"appid", a.id}, {"version_str", "1.0"},
                                       {"version_major", 1}, {"version_minor", 0}, {"inst_name", "wiki-1.0.qvi"},
                                       {"inst_sha1", a.sha1.empty() ? packageSha1 : a.sha1}, {"inst_version", 1},
                                       {"release_date", "2026-01-02 00:00:00"}, {"rq_php_min", a.phpMin}});
            doc["texts"].push_back({{"rev", a.rev}, {"appid", a.id}, {"lang", "en"}, {"title", a.title},
                                    {"desc_short", "About " + a.name}});
        }
        return doc;
    }

    std::string addSource(const std::string& url)
    {
        exec("INSERT INTO APPREPOSOURCE (AS_URL) VALUES ('" + url + "')");
        return text("SELECT MAX(AS_ID) FROM APPREPOSOURCE");
    }

    // Routes what an agent sends to the panel's control-protocol router.
    void route(qvcptest::LiveConnection& c)
    {
        c.conn->setAuthenticated(true);
        c.conn->setRequestCompleteCb([this](QvcpRequest& r) {
            qvcpRouter->route(r);
            ++routed;
        });
    }
    void connectRoutedAgent()
    {
        connectAgent();
        route(*agent);
    }
    // The agent of `from` (server 1's by default) sends cmd with data.
    void says(const std::string& cmd, const json& data, qvcptest::LiveConnection* from = nullptr, uint32_t task = 0)
    {
        qvcptest::LiveConnection& peer = from ? *from : *agent;
        const int before = routed;
        peer.peerWrite(qvcptest::packet(cmd, data.dump(), task));
        qvtest::runUntil(peer.loop, [&] { return routed > before; }, 10);
        // What the answer published reaches its subscribers.
        msgBus.eventAvailable();
    }

    // The packets of cmd the agent took before a marker sent now.
    std::vector<qvcptest::WirePacket> sentSoFar(const std::string& cmd)
    {
        EXPECT_TRUE(Objects::AgentOutbox::offer(1, QvcpPacket("marker", json::object())));
        std::vector<qvcptest::WirePacket> out;
        for (;;) {
            auto got = agent->answers(1, 10.0);
            if (got.empty() || got[0].cmd == "marker")
                return out;
            if (got[0].cmd == cmd)
                out.push_back(got[0]);
        }
    }

    // A request on its own connection, left waiting for the agent.
    std::unique_ptr<httptest::Client> start(const std::string& path)
    {
        auto c = std::make_unique<httptest::Client>(*server);
        EXPECT_TRUE(c->send(httptest::jsonRequest("GET", "/quintovale/api/v1" + path, "test",
                                                  {"Authorization: Bearer " + kAdminKey}, "", "")));
        return c;
    }
    std::optional<qvcptest::WirePacket> commandFor(httptest::Client& c, const std::string& cmd)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            c.waitFor([] { return false; }, 0.02);
            for (const auto& p : agent->answers(1, 0.02))
                if (p.cmd == cmd)
                    return p;
        }
        return std::nullopt;
    }

    // A contract "site" with web space on server 1 (its system login
    // "sitesys"), its zone "site.test" made through REST, and the
    // database service of server 1.
    void siteContract()
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, HC_WEBSPACE, HC_PATH, "
             "HC_DATABASES, HC_APPS, HC_EXTDOMAINS) VALUES (1, 'site', 1, 1, 100, '/var/www/site', -1, -1, -1)");
        contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='site'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + contract +
             ", 'sitesys', 0, 1, '/var/www/site')");
        for (int permission : {0, 3, 6, 8, 9})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(permission) + ", 1, " + contract + ", 0)");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
        exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 0, 1, 1)");
        exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, DBS_SSO) VALUES "
             "(10, 1, 1, 1, 'mysql', 'localhost', 1)");
        Reply zone = call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"},
                                {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        ASSERT_EQ(zone.status, 201) << zone.body;
    }

    // The catalogue with the one application "wiki" (PHP 8.1 or later), its
    // installer's variables known; the entry's encrypted id.
    std::string wikiInCatalogue()
    {
        writeRepo(document({app(1, "wiki", 1, "Wiki", "", "8.1")}).dump());
        addSource(sourceUrl());
        Objects::WebApp::updateRepos(*conn);
        Reply list = get(kAdminKey, "/apps");
        EXPECT_EQ(list.status, 200) << list.body;
        EXPECT_EQ(list.doc["data"].size(), 1u) << list.body;
        std::lock_guard<std::mutex> lock(Objects::WebAppInstallation::getvarsResultMtx);
        Objects::WebAppInstallation::getvarsResult["wiki-1.0.qvi"] =
            json::array({{{"name", "ADMIN_USER"}, {"regex", "^[a-z]{3,16}$"}}, {{"name", "SITE"}, {"regex", ".+"}},
                         {{"name", "ADMIN_PASS"}, {"type", "password"}, {"regex", "^.{8,}$"}}});
        return list.doc["data"].empty() ? "" : list.doc["data"][0]["id"].get<std::string>();
    }

    // An installation "mywiki" started through REST; its APP_ID.
    std::string installed(const std::string& entry)
    {
        Reply made = call(kAdminKey, "POST", "/apps/" + entry + "/install/site",
                          json{{"name", "mywiki"}, {"domain", "site.test"},
                               {"vars", {{"ADMIN_USER", "admin"}, {"SITE", "###DOMAIN###"},
                                         {"ADMIN_PASS", "the wiki's secret"}, {"QV_SRC", "/etc"}}}});
        EXPECT_EQ(made.status, 204) << made.body;
        EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/accounts/site/apps/mywiki");
        return text("SELECT APP_ID FROM APPS WHERE APP_NAME='mywiki'");
    }
    std::string state(const std::string& app)
    {
        return text("SELECT APP_STATUS FROM APPS WHERE APP_ID=" + app);
    }
    json answer(const std::string& app, bool ok, json extra = json::object())
    {
        extra["status"] = ok;
        extra["appid"] = std::stoul(app);
        return extra;
    }
    // The installation's database created by its server's agent.
    void databaseCreated(bool ok, const std::string& msg = "")
    {
        const std::string name = text("SELECT DB_NAME FROM DBS, APPS WHERE APP_DBID=DB_ID");
        says("QV.db.add.status", {{"server", "mysql"}, {"name", name}, {"status", ok}, {"msg", msg}});
    }

    static inline testsupport::TempDir pki{"qvapps"};
    static inline testsupport::TempDir root{"qvappsrepo"};
    static inline testsupport::PeerProcess* repo = nullptr;
    static inline std::string packageSha1;
    testsupport::TempDir icons{"qvappicons"};
    std::string contract;
    int routed = 0;
    std::unique_ptr<qvcptest::LiveConnection> other;
};

// The catalogue as the repository lists it: entries by name, texts with
// English in place of a missing language, icons fetched once, the product
// version announced; a source is due again only a day after its update,
// and then only newer records change it.
TEST_P(RestWebApps, TheCatalogueComesFromItsRepository)
{
    json doc = document({app(1, "wiki", 1, "Wiki"), app(2, "blog", 1, "Blog")});
    doc["texts"].push_back({{"rev", 1}, {"appid", 1}, {"lang", "de"}, {"title", "Wissen"}});
    writeRepo(doc.dump());
    const std::string source = addSource(sourceUrl());
    Objects::WebApp::updateRepos(*conn);

    Reply list = get(kAdminKey, "/apps");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.doc["data"].size(), 2u) << list.body;
    EXPECT_EQ(list.doc["data"][0]["name"], "blog");
    EXPECT_EQ(list.doc["data"][1]["title"], "Wiki");
    EXPECT_EQ(list.doc["data"][1]["descriptionShort"], "About wiki");
    EXPECT_EQ(list.doc["data"][1]["releaseDate"], "2026-01-02");
    EXPECT_EQ(list.doc["data"][1]["version"], "1.0");
    const std::string wiki = list.doc["data"][1]["id"];
    EXPECT_NE(wiki, text("SELECT AR_ID FROM APPREPO WHERE AR_NAME='wiki'"));
    Reply one = get(kAdminKey, "/apps/" + wiki);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"], list.doc["data"][1]);
    EXPECT_EQ(get(kAdminKey, "/apps/nosuchentry").status, 404);
    // Texts in the asked language where the repository has them, else
    // English.
    const unsigned long wikiId = std::stoul(text("SELECT AR_ID FROM APPREPO WHERE AR_NAME='wiki'"));
    EXPECT_EQ(static_cast<json>(Objects::WebApp(*conn, wikiId, "de"))["title"], "Wissen");
    EXPECT_EQ(static_cast<json>(Objects::WebApp(*conn, wikiId, "fr"))["title"], "Wiki");

    EXPECT_EQ(testsupport::readFile(icons / "wiki.png"), "PNG of wiki.png");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='avail_version_str'"), "3.4.0");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='avail_version_int'"), "30400");

    // Within a day nothing is fetched again.
    json newer = document({app(1, "wiki", 2, "Wiki 2"), app(2, "blog", 1, "Blog again")});
    writeRepo(newer.dump());
    Objects::WebApp::updateRepos(*conn);
    EXPECT_EQ(text("SELECT AT_TITLE FROM APPTEXTS, APPREPO WHERE AT_APPID=AR_ID AND AR_NAME='wiki' AND AT_LANG='en'"),
              "Wiki");
    exec("UPDATE APPREPOSOURCE SET AS_UPDATED='2020-01-01 00:00:00' WHERE AS_ID=" + source);
    Objects::WebApp::updateRepos(*conn);
    EXPECT_EQ(text("SELECT AT_TITLE FROM APPTEXTS, APPREPO WHERE AT_APPID=AR_ID AND AR_NAME='wiki' AND AT_LANG='en'"),
              "Wiki 2");
    // A record of the same revision changes nothing; the German text stays.
    EXPECT_EQ(text("SELECT AT_TITLE FROM APPTEXTS, APPREPO WHERE AT_APPID=AR_ID AND AR_NAME='blog'"), "Blog");
    EXPECT_EQ(text("SELECT AT_TITLE FROM APPTEXTS WHERE AT_LANG='de'"), "Wissen");
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPO"), "2");
}

// A repository that is slow to answer keeps no connection of the panel's
// pool: the update takes one only to read its sources and to write what it
// fetched, so that on SQLite, whose pool has the one writer, every request
// is not held behind the fetch.
TEST_P(RestWebApps, ASlowRepositoryLeavesThePanelsConnectionsFree)
{
    writeRepo(document({app(1, "wiki", 1, "Wiki")}).dump());
    addSource(sourceUrl());
    const std::string hold = root.path() + "/hold";
    const std::string asked = root.path() + "/asked";
    std::filesystem::remove(asked);
    std::ofstream{hold};
    std::thread update([] { Objects::WebApp::updateRepos(); });
    const bool held = testsupport::waitUntil([&] { return std::filesystem::exists(asked); });
    std::string failure;
    try {
        DB::Connection c = DbPool::getConnection();
        DB::Transaction tx(c);
        c.prepare("UPDATE APPREPOSOURCE SET AS_DISABLED=0")->execute();
        tx.commit();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::filesystem::remove(hold);
    update.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(failure, "") << "the pool's connection was held across the fetch";
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPO WHERE AR_NAME='wiki'"), "1");
}

// A source still at the legacy address moves to the current one in the
// same update; its entries the current document no longer lists leave
// the catalogue, the others stay with their installations.
TEST_P(RestWebApps, ALegacySourceMovesAndDropsWhatItNoLongerLists)
{
    writeRepo(document({app(1, "wiki", 1, "Wiki")}).dump());
    const std::string source = addSource(base() + "/repo-v3.json");
    exec("INSERT INTO APPREPO (AR_REPOSOURCE, AR_SOURCEID, AR_REV, AR_NAME, AR_ICON) VALUES (" + source +
         ", 1, 5, 'oldwiki', 'wiki.png'), (" + source + ", 99, 1, 'gone', 'gone.png')");
    Objects::WebApp::updateRepos(*conn);
    EXPECT_EQ(text("SELECT AS_URL FROM APPREPOSOURCE WHERE AS_ID=" + source), sourceUrl());
    // Rewritten whatever its revision.
    EXPECT_EQ(text("SELECT AR_NAME FROM APPREPO WHERE AR_SOURCEID=1"), "wiki");
    EXPECT_EQ(text("SELECT AR_DISABLED FROM APPREPO WHERE AR_SOURCEID=99"), "1");
    EXPECT_EQ(text("SELECT AR_DISABLED FROM APPREPO WHERE AR_SOURCEID=1"), "0");
    Reply list = get(kAdminKey, "/apps");
    ASSERT_EQ(list.doc["data"].size(), 1u) << list.body;
    EXPECT_EQ(list.doc["data"][0]["name"], "wiki");
    // A refused document still moves the address but disables nothing.
    exec("UPDATE APPREPOSOURCE SET AS_URL='" + base() + "/repo-v3.json', AS_UPDATED=NULL WHERE AS_ID=" + source);
    writeRepo("not json");
    Objects::WebApp::updateRepos(*conn);
    EXPECT_EQ(text("SELECT AS_URL FROM APPREPOSOURCE WHERE AS_ID=" + source), sourceUrl());
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPO WHERE AR_DISABLED=0"), "1");
}

// A repository the panel must not trust or take, each in its own way; the
// catalogue stays empty and the source is not marked as updated, so it is
// tried again at the next run.
TEST_P(RestWebApps, ARepositoryThatCannotBeTrustedOrReadChangesNothing)
{
    const std::string port = std::to_string(repo->port());
    const std::string good = document({app(1, "wiki", 1, "Wiki")}).dump();
    // The good document with one number out of what it is read as.
    const auto outOfRange = [](const char* list, const char* key, json value) {
        json doc = document({app(1, "wiki", 1, "Wiki")});
        if (std::string(list) == "quintovale")
            doc[list][key] = value;
        else
            doc[list][0][key] = value;
        return doc.dump();
    };
    const struct {
        const char* what;
        std::string base;    // the default repository base for the case
        std::string source;  // the source's address
        std::string body;    // what the repository serves
        size_t limit;        // the bound of the document
    } cases[] = {
        // The base's port is a prefix of the server's: as text the source
        // lies under it, as an origin it does not, so the repository CA set
        // is not the one that verifies it.
        {"look-alike port", "https://127.0.0.1:" + port.substr(0, port.size() - 1), sourceUrl(), good, 1 << 20},
        {"look-alike directory", base() + "/qv", sourceUrl(), good, 1 << 20},
        {"look-alike user part", "https://127.0.0.1:" + port + "@127.0.0.1:" + port, sourceUrl(), good, 1 << 20},
        {"plain http", base(), "http://127.0.0.1:" + port + "/qv3/repo-v3.json", good, 1 << 20},
        {"oversized", base(), sourceUrl(), good, good.size() - 1},
        {"nested too deep", base(), sourceUrl(),
         R"({"version":1,"repo":[{"id":1,"rev":1,"name":"x","icon":"x","more":[[[[[[[[[[1]]]]]]]]]]}],"versions":[],)"
         R"("texts":[]})",
         1 << 20},
        {"not JSON", base(), sourceUrl(), "<html>maintenance</html>", 1 << 20},
        {"version 2", base(), sourceUrl(), R"({"version":2,"repo":[],"versions":[],"texts":[]})", 1 << 20},
        {"version as text", base(), sourceUrl(), R"({"version":"1","repo":[],"versions":[],"texts":[]})", 1 << 20},
        // Numbers a cast would take out of range: each refuses the document.
        {"version 1e300", base(), sourceUrl(), R"({"version":1e300,"repo":[],"versions":[],"texts":[]})", 1 << 20},
        {"version 2^64", base(), sourceUrl(), R"({"version":18446744073709551616,"repo":[],"versions":[],"texts":[]})",
         1 << 20},
        {"an entry's id 1e300", base(), sourceUrl(), outOfRange("repo", "id", 1e300), 1 << 20},
        {"an entry's revision past 32 bits", base(), sourceUrl(), outOfRange("repo", "rev", 4294967297.0), 1 << 20},
        {"a negative entry id", base(), sourceUrl(), outOfRange("repo", "id", -1), 1 << 20},
        {"a version's application -1e300", base(), sourceUrl(), outOfRange("versions", "appid", -1e300), 1 << 20},
        {"a version's installer version 1e19", base(), sourceUrl(), outOfRange("versions", "inst_version", 1e19),
         1 << 20},
        {"a text's revision with a fraction", base(), sourceUrl(), outOfRange("texts", "rev", 1.5), 1 << 20},
        {"the product version's number 1e300", base(), sourceUrl(), outOfRange("quintovale", "int", 1e300), 1 << 20},
        {"missing document", base(), base() + "/qv3/absent.json", good, 1 << 20},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM APPREPOSOURCE");
        QvDefaults::_defaults["apps.repo.baseUrl"] = c.base;
        Objects::WebApp::maxDocumentBytes = c.limit;
        writeRepo(c.body);
        const std::string source = addSource(c.source);
        Objects::WebApp::updateRepos(*conn);
        EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPO"), "0") << c.what;
        EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPOSOURCE WHERE AS_UPDATED IS NULL AND AS_ID=" + source), "1")
            << c.what;
        EXPECT_EQ(text("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='avail_version_str'"), "0") << c.what;
    }
    // A repository CA set that was named and is gone does not fall back to
    // the system's trust store.
    exec("DELETE FROM APPREPOSOURCE");
    QvDefaults::_defaults["apps.repo.baseUrl"] = base();
    QvDefaults::_defaults["apps.repo.caFile"] = pki / "gone.pem";
    Objects::WebApp::maxDocumentBytes = 1 << 20;
    writeRepo(good);
    addSource(sourceUrl());
    Objects::WebApp::updateRepos(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPREPO"), "0");
}

// Records whose file names would leave the repository's directory or the
// icon directory, and installers whose digest is no SHA-1, are skipped;
// the rest of the document is taken.
TEST_P(RestWebApps, RecordsWithUnsafeNamesOrDigestsAreSkipped)
{
    json doc = document({app(1, "wiki", 1, "Wiki"), app(2, "bad1", 1, "Bad"), app(3, "bad2", 1, "Bad"), app(4, "bad3", 1, "Bad")});
    doc["repo"][1]["icon"] = "../../escape.png";
    doc["repo"][2]["icon"] = ".hidden";
    doc["repo"].push_back({{"id", 5}, {"rev", 1}, {"name", "slash"}, {"icon", "a/b.png"}});
    doc["versions"][3]["inst_sha1"] = std::string(39, 'a');
    doc["versions"].push_back(doc["versions"][0]);
    doc["versions"].back()["appid"] = 5;
    doc["repo"].push_back({{"id", 6}, {"rev", 1}, {"name", "digest"}, {"icon", "wiki.png"}});
    doc["versions"].push_back(doc["versions"][0]);
    doc["versions"].back()["appid"] = 6;
    doc["versions"].back()["inst_sha1"] = "zz" + packageSha1.substr(2);
    doc["repo"].push_back({{"id", 7}, {"rev", 1}, {"name", "path"}, {"icon", "wiki.png"}});
    doc["versions"].push_back(doc["versions"][0]);
    doc["versions"].back()["appid"] = 7;
    doc["versions"].back()["inst_name"] = "../../bin/sh";
    writeRepo(doc.dump());
    addSource(sourceUrl());
    Objects::WebApp::updateRepos(*conn);
    Reply list = get(kAdminKey, "/apps");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    for (const json& e : list.doc["data"])
        names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"wiki"}));
    EXPECT_FALSE(std::filesystem::exists(icons.path() + "/../../escape.png"));
    EXPECT_FALSE(std::filesystem::exists(icons / ".hidden"));
}

TEST(WebAppBase, AnAddressLiesUnderTheBaseOnlyByItsOrigin)
{
    const struct {
        const char* url;
        const char* base;
        bool under;
    } cases[] = {
        {"https://repo.example/qv3/repo-v3.json", "https://repo.example", true},
        {"https://REPO.example/repo-v3.json", "https://repo.example", true},
        {"https://repo.example:443/repo-v3.json", "https://repo.example", true},
        {"https://repo.example/apps/repo.json", "https://repo.example/apps", true},
        {"https://repo.example/apps", "https://repo.example/apps", true},
        {"https://repo.example.evil/repo-v3.json", "https://repo.example", false},
        {"https://repo.example:4430/repo-v3.json", "https://repo.example:443", false},
        {"https://repo.example/apps-evil/repo.json", "https://repo.example/apps", false},
        {"https://repo.example@evil.example/repo.json", "https://repo.example", false},
        {"http://repo.example/repo-v3.json", "https://repo.example", false},
        {"https://evil.example/https://repo.example/", "https://repo.example", false},
        {"https://repo.example/apps/../other/repo.json", "https://repo.example/apps", false},
        {"not a url", "https://repo.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Objects::WebApp::underBase(c.url, c.base), c.under) << c.url << " under " << c.base;
}

// The whole road: the installer's variables asked of the agent, the start
// through REST, then download, database, install and removal, each moved
// on by the agent's answer, with what each request carries.
TEST_P(RestWebApps, AnInstallationWalksFromRequestToDoneAndAway)
{
    siteContract();
    const std::string entry = wikiInCatalogue();
    connectRoutedAgent();
    {
        std::lock_guard<std::mutex> lock(Objects::WebAppInstallation::getvarsResultMtx);
        Objects::WebAppInstallation::getvarsResult.clear();
    }
    auto waiting = start("/apps/" + entry + "/install/site");
    auto asked = commandFor(*waiting, "wai.getvars.request");
    ASSERT_TRUE(asked);
    const json getvars = json::parse(asked->data);
    EXPECT_EQ(getvars["repo"], base() + "/qv3");
    EXPECT_EQ(getvars["name"], "wiki-1.0.qvi");
    EXPECT_EQ(getvars["sha1"], packageSha1);
    EXPECT_EQ(getvars["user"], "sitesys");
    const json vars = json::array({{{"name", "ADMIN_USER"}, {"regex", "^[a-z]{3,16}$"}, {"title", "Admin"}},
                                   {{"name", "SITE"}, {"regex", ".+"}},
                                   {{"name", "ADMIN_PASS"}, {"type", "password"}, {"regex", "^.{8,}$"}}});
    says("wai.getvars.response", {{"status", true}, {"data", {{"name", "wiki-1.0.qvi"}, {"vars", vars}}}}, nullptr,
         asked->taskId);
    Reply varsReply = httptest::jsonReplyOf(waiting->next(false, 10));
    ASSERT_EQ(varsReply.status, 200) << varsReply.body;
    EXPECT_EQ(varsReply.doc["data"], vars);

    // Variables the installer's patterns refuse are field errors.
    Reply bad = call(kAdminKey, "POST", "/apps/" + entry + "/install/site",
                     json{{"name", "mywiki"}, {"domain", "site.test"}, {"vars", {{"ADMIN_USER", "Root!"}}}});
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPS"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "0");

    const std::string app = installed(entry);
    EXPECT_EQ(nextCommand("QV.db.add")["server"], "mysql");
    const json download = nextCommand("wai.download.request");
    EXPECT_EQ(download, (json{{"repo", base() + "/qv3"}, {"name", "wiki-1.0.qvi"}, {"sha1", packageSha1},
                              {"lang", "en"}, {"appid", std::stoul(app)}}));
    EXPECT_EQ(state(app), "1");
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS, APPS WHERE SD_WEBAPPID=APP_ID"), "5");

    // The database is there before the download's answer: the answer
    // goes on to the install at once.
    databaseCreated(true);
    EXPECT_EQ(state(app), "1");
    says("wai.download.response", answer(app, true));
    EXPECT_EQ(state(app), "3");
    const json install = nextCommand("wai.install.request");
    EXPECT_EQ(install["appname"], "mywiki");
    EXPECT_EQ(install["user"], "sitesys");
    EXPECT_EQ(install["home"], "/var/www/site");
    EXPECT_EQ(install["dbhost"], "localhost");
    EXPECT_EQ(install["dbname"].get<std::string>().size(), 16u);
    EXPECT_EQ(install["dblogin"], install["dbname"]);
    EXPECT_EQ(install["dbpasswd"].get<std::string>().size(), 20u);
    EXPECT_EQ(install["vars"], (json{{"ADMIN_USER", "admin"}, {"SITE", "site.test"}, {"QV_DOMAIN", "site.test"},
                                     {"ADMIN_PASS", "the wiki's secret"}, {"QV_PHP", "/usr/bin/php"}}));

    says("wai.install.response", answer(app, true, {{"forward_url", "https://site.test/"},
                                                    {"admin_url", "javascript:alert(1)"}, {"docroot", "public"}}));
    EXPECT_EQ(state(app), "10");
    EXPECT_EQ(text("SELECT APP_DOCROOT FROM APPS WHERE APP_ID=" + app), "public");
    EXPECT_FALSE(nextCommand("QV.web.vhostConfig").is_null());

    Reply list = get(kAdminKey, "/accounts/site/apps");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.doc["data"].size(), 1u);
    const json& shown = list.doc["data"][0];
    EXPECT_EQ(shown["status"], "done");
    EXPECT_EQ(shown["installUrl"], "https://site.test/");
    EXPECT_FALSE(shown.contains("adminUrl"));
    EXPECT_EQ(shown["appId"], entry);
    // The password the installer asked for reached it, and is not shown.
    EXPECT_EQ(shown["vars"], (json{{"ADMIN_USER", "admin"}, {"SITE", "site.test"}}));
    EXPECT_EQ(list.body.find("the wiki's secret"), std::string::npos);
    EXPECT_EQ(shown["domain"], "site.test");
    Reply detail = get(kAdminKey, "/accounts/site/apps/mywiki");
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_EQ(detail.doc["data"], shown);
    EXPECT_EQ(get(kAdminKey, "/accounts/site/apps/other").status, 404);
    EXPECT_NE(text("SELECT AVA_VALUE FROM APPVARS WHERE AVA_KEY='ADMIN_USER'"), "admin");

    Reply removed = call(kAdminKey, "DELETE", "/accounts/site/apps/mywiki");
    EXPECT_EQ(removed.status, 204) << removed.body;
    EXPECT_EQ(state(app), "-2");
    EXPECT_EQ(text("SELECT COALESCE(SD_WEBAPPID, 0) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND SD_HOST=''"),
              "0");
    const json uninstall = nextCommand("wai.uninstall.request");
    EXPECT_EQ(uninstall["appname"], "mywiki");
    EXPECT_EQ(uninstall["sha1"], packageSha1);
    says("wai.uninstall.response", answer(app, true));
    EXPECT_EQ(text("SELECT COUNT(*) FROM APPS"), "0");
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS"), "4");
    EXPECT_FALSE(nextCommand("QV.db.delete").is_null());
    EXPECT_EQ(get(kAdminKey, "/accounts/site/apps").doc["data"], json::array());
}

// Each step's failure puts the installation into the error state with the
// agent's text, from the state the failing step left.
TEST_P(RestWebApps, EachFailedStepEndsInTheErrorState)
{
    siteContract();
    const std::string entry = wikiInCatalogue();
    connectRoutedAgent();
    const std::string longText(400, 'x');
    const struct {
        const char* what;
        int stepsFirst;  // 0: none, 1: database and download, 2: and install
        std::function<void(const std::string&)> fail;
        std::string message;
    } cases[] = {
        {"download", 0, [this](const std::string& app) {
             says("wai.download.response", answer(app, false, {{"detail", "no such installer"},
                                                                   {"stderr", "sha1 mismatch"}}));
         }, "no such installer"},
        {"database", 0, [this](const std::string&) { databaseCreated(false, "disk full"); },
         "disk full"},
        {"install", 1, [this](const std::string& app) {
             says("wai.install.response", answer(app, false, {{"detail", "php too old"}}));
         }, "php too old"},
        {"install's long text", 1, [this, &longText](const std::string& app) {
             says("wai.install.response", answer(app, false, {{"detail", longText}}));
         }, std::string(200, 'x')},
        {"docroot outside", 1, [this](const std::string& app) {
             says("wai.install.response", answer(app, true, {{"docroot", "../../../etc"}}));
         }, "Invalid document root from the installer"},
        // Answers the panel cannot read end the step all the same.
        {"download's status as text", 0, [this](const std::string& app) {
             says("wai.download.response", {{"appid", std::stoul(app)}, {"status", "false"}});
         }, "Malformed answer from the agent: 'status' is not true or false"},
        {"download without a status", 0, [this](const std::string& app) {
             says("wai.download.response", {{"appid", std::stoul(app)}});
         }, "Malformed answer from the agent: 'status' is not true or false"},
        {"install's detail a number", 1, [this](const std::string& app) {
             says("wai.install.response", answer(app, false, {{"detail", 7}}));
         }, "Malformed answer from the agent: 'detail' is not a text"},
        {"install's document root a list", 1, [this](const std::string& app) {
             says("wai.install.response", answer(app, true, {{"docroot", {"a"}}}));
         }, "Malformed answer from the agent: 'docroot' is not a text"},
        {"uninstall's status a number", 2, [this](const std::string& app) {
             ASSERT_EQ(call(kAdminKey, "DELETE", "/accounts/site/apps/mywiki").status, 204);
             says("wai.uninstall.response", {{"appid", std::stoul(app)}, {"status", 1}});
         }, "Malformed answer from the agent: 'status' is not true or false"},
        {"uninstall", 2, [this](const std::string& app) {
             ASSERT_EQ(call(kAdminKey, "DELETE", "/accounts/site/apps/mywiki").status, 204);
             says("wai.uninstall.response", answer(app, false, {{"detail", "files busy"}}));
         }, "files busy"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM APPS");
        exec("DELETE FROM DBS");
        const std::string app = installed(entry);
        if (c.stepsFirst >= 1) {
            databaseCreated(true);
            says("wai.download.response", answer(app, true));
            ASSERT_EQ(state(app), "3") << c.what;
        }
        if (c.stepsFirst >= 2) {
            says("wai.install.response", answer(app, true));
            ASSERT_EQ(state(app), "10") << c.what;
        }
        c.fail(app);
        EXPECT_EQ(state(app), "-1") << c.what;
        EXPECT_EQ(text("SELECT APP_STATUSMSG FROM APPS WHERE APP_ID=" + app), c.message) << c.what;
        Reply shown = get(kAdminKey, "/accounts/site/apps/mywiki");
        EXPECT_EQ(shown.doc["data"]["status"], "error") << c.what;
        EXPECT_EQ(shown.doc["data"].value("statusMsg", ""), c.message) << c.what;
        // A late success of the step changes nothing any more.
        says("wai.install.response", answer(app, true));
        EXPECT_EQ(state(app), "-1") << c.what;
    }
}

// An agent can name any installation: answers from a server that does not
// hold the installation's contract, and a getvars answer for another
// server's parked request, change nothing.
TEST_P(RestWebApps, AnswersFromAnotherServerChangeNothing)
{
    siteContract();
    const std::string entry = wikiInCatalogue();
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web2', 1)");
    connectRoutedAgent();
    other = std::make_unique<qvcptest::LiveConnection>();
    Objects::Server::get(*conn, 2, "en")->connected(*conn, other->conn, json::object());
    route(*other);

    const std::string app = installed(entry);
    ASSERT_EQ(state(app), "1");
    says("wai.download.response", answer(app, false, {{"detail", "forged"}}), other.get());
    EXPECT_EQ(state(app), "1");
    // Nor does an answer whose id names no installation at all.
    for (const json& id : {json(1e300), json(-1), json(app), json(nullptr)}) {
        says("wai.download.response", {{"appid", id}, {"status", false}, {"detail", "no id"}});
        EXPECT_EQ(state(app), "1") << id;
    }
    says("wai.download.response", answer(app, true), other.get());
    EXPECT_EQ(state(app), "1");
    databaseCreated(true);
    says("wai.download.response", answer(app, true));
    ASSERT_EQ(state(app), "3");
    says("wai.install.response", answer(app, true, {{"docroot", "x"}}), other.get());
    EXPECT_EQ(state(app), "3");
    says("wai.install.response", answer(app, true));
    ASSERT_EQ(state(app), "10");
    ASSERT_EQ(call(kAdminKey, "DELETE", "/accounts/site/apps/mywiki").status, 204);
    says("wai.uninstall.response", answer(app, true), other.get());
    EXPECT_EQ(state(app), "-2");
    EXPECT_EQ(text("SELECT APP_STATUSMSG FROM APPS WHERE APP_ID=" + app), "");

    auto waiting = start("/apps/" + entry + "/install/site");
    auto asked = commandFor(*waiting, "wai.getvars.request");
    ASSERT_TRUE(asked);
    const json forged = {{"status", true}, {"data", {{"name", "wiki-1.0.qvi"}, {"vars", json::array()}}}};
    says("wai.getvars.response", forged, other.get(), asked->taskId);
    EXPECT_TRUE(QvcpTask::hasTask(asked->taskId));
    // The asked agent naming another installer fills no cache entry.
    const json renamed = {{"status", true}, {"data", {{"name", "blog-2.0.qvi"}, {"vars", json::array()}}}};
    says("wai.getvars.response", renamed, nullptr, asked->taskId);
    Reply r0 = httptest::jsonReplyOf(waiting->next(false, 10));
    EXPECT_EQ(r0.status, 400) << r0.body;
    {
        std::lock_guard<std::mutex> lock(Objects::WebAppInstallation::getvarsResultMtx);
        EXPECT_EQ(Objects::WebAppInstallation::getvarsResult.count("blog-2.0.qvi"), 0u);
    }
    waiting = start("/apps/" + entry + "/install/site");
    asked = commandFor(*waiting, "wai.getvars.request");
    ASSERT_TRUE(asked);
    says("wai.getvars.response", {{"status", false}, {"detail", "no installer"}}, nullptr, asked->taskId);
    Reply r = httptest::jsonReplyOf(waiting->next(false, 10));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.doc["detail"], "failed to load vars from backend");
}

// Started while the contract's agent was away: the answer does not wait,
// and the first step goes out when the agent reports in; a removal asked
// meanwhile goes out the same way, and nothing for another server's
// contracts.
TEST_P(RestWebApps, WhatAnAgentAwayMissedGoesOutWhenItReportsIn)
{
    siteContract();
    const std::string entry = wikiInCatalogue();
    const std::string app = installed(entry);
    EXPECT_EQ(state(app), "0");
    connectRoutedAgent();
    Objects::WebAppInstallation::checkPendingOperationsOfServer(*conn, 2);
    EXPECT_EQ(state(app), "0");
    Objects::WebAppInstallation::checkPendingOperationsOfServer(*conn, 1);
    EXPECT_EQ(state(app), "1");
    EXPECT_EQ(nextCommand("wai.download.request")["appid"], std::stoul(app));
    // Sent once: the state the request stands for is written first.
    Objects::WebAppInstallation::checkPendingOperationsOfServer(*conn, 1);
    EXPECT_TRUE(sentSoFar("wai.download.request").empty());

    Objects::Server::disconnect(agent->conn);
    agent.reset();
    EXPECT_EQ(call(kAdminKey, "DELETE", "/accounts/site/apps/mywiki").status, 204);
    EXPECT_EQ(state(app), "-2");
    connectRoutedAgent();
    Objects::WebAppInstallation::checkPendingOperationsOfServer(*conn, 1);
    EXPECT_EQ(nextCommand("wai.uninstall.request")["appid"], std::stoul(app));
}

QV_ON_BOTH_BACKENDS(RestWebApps);

} // namespace webapps_test
