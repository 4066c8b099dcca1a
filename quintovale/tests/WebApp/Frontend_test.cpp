// The front end's pages and their start-up data, rendered by the real
// handlers over a real HTTP server with the panel database behind the pool;
// the API documentation's path filter.

#include "HttpExchange.h"
#include "WebSessionFixture.h"

#include "server/MessageBus/MessageBus.h"
#include "server/WebApp/Endpoints.h"
#include "server/WebApp/Frontend.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/Servers/Server.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using nlohmann::json;
using websessiontest::Browser;

// What fetch() brings back. The status stays 0 when no reply came, and data stays null when the
// body holds no start-up script, so a check on either fails instead of reading old values.
struct Page {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    json data; // window.$QV
};

// Gives every test its own directory with an archive, a configuration file and an empty htdocs.
// Frontend and CdbCache keep static state that outlives a test, so both are reset before and after
// each one.
class FrontendTest : public websessiontest::WebDb {
protected:
    void SetUp() override
    {
        // The base comes first here and last in TearDown, so the front end's state is dropped
        // while the base fixture still stands.
        WebDb::SetUp();
        // An application archive as the build makes it; the pages read
        // only its modification time.
        const std::string resources = dir.file("res");
        ::mkdir(resources.c_str(), 0755);
        // One record in cdb's input form, "+key length,data length:key->data": the key res/x.js
        // has 8 characters and the data // has 2. The empty line ends the input; wrong lengths
        // would make the tool refuse it.
        auto r = testsupport::run({"cdb", "-c", "-t", resources + "/qv.tmp", resources + "/qv.res"},
                                  "+8,2:res/x.js->//\n\n");
        ASSERT_EQ(r.status, 0) << r.out;
        htdocs = dir.file("htdocs");
        ::mkdir(htdocs.c_str(), 0755);
        // The two paths are relative and are taken below base_path, the test's directory. The
        // stream is a temporary, so the file is closed and complete before load() reads it.
        std::ofstream(dir.file("qv.conf")) << "http_url_prefix = /quintovale\nbase_path = " << dir.path()
                                           << "\nresource_path = res\nhttp_htdocs_path = htdocs\n";
        // The table names the options with their defaults. Those given in the file replace the
        // paths of an installed system, so the tests never look below /usr/share or /var/lib.
        ASSERT_TRUE(Configuration::load(dir.file("qv.conf"),
            {{"http_url_prefix", "/quintovale", 1, false}, {"base_path", "", 1, false},
             {"resource_path", "/usr/share/quintovale", 1, false},
             {"http_htdocs_path", "/var/lib/quintovale/htdocs", 1, false}, {"http_proxy_url", "", 1, false}},
            false));
        // Without this the first page could show the resource hash or settings that an earlier
        // test left in the process.
        Frontend::resetState();
        CdbCache::clearCache();
    }
    void TearDown() override
    {
        // Cached values must not outlive the directory and the database rows they were read from.
        Frontend::resetState();
        CdbCache::clearCache();
        WebDb::TearDown();
    }

    // Puts the page function in the server's handler slot for one request and takes the reply
    // apart. There is no routing: the target only supplies what the page itself reads from it,
    // such as the query with the session id.
    Page fetch(const std::string& target, const std::function<void(HttpRequest&)>& page,
               const std::vector<std::string>& headers = {})
    {
        auto jsonHandler = server->handler;
        server->handler = [page](HttpRequest& r) { page(r); };
        // Puts the kept handler back on every way out, also on the early return below and when
        // json::parse throws. Tests mix fetch() with login(), which must find the fixture's own
        // handler again.
        struct Restore {
            std::function<void(HttpRequest&)>& slot;
            std::function<void(HttpRequest&)> kept;
            ~Restore() { slot = kept; }
        } restore{server->handler, jsonHandler};
        // Each header line ends itself; the empty line that closes the request head is added where
        // the request is sent.
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: panel.test\r\n";
        for (const auto& h : headers)
            req += h + "\r\n";
        const httptest::JsonReply r = httptest::exchange(*server, req + "\r\n");
        Page out;
        if (r.status == 0)
            return out;
        out.status = r.status;
        out.headers = r.headers;
        out.body = r.body;
        // The 27 characters before the JSON text. They have to match the page's script letter for
        // letter, or data stays null.
        const std::string start = "window.$QV = Object.freeze(";
        const size_t at = out.body.find(start);
        if (at != std::string::npos) {
            // The first closing mark after the start ends the JSON. This holds because the page
            // writes "<" inside strings as an escape, so no value can contain the mark itself.
            const size_t end = out.body.find(");</script>", at);
            out.data = json::parse(out.body.substr(at + start.size(), end - at - start.size()));
        }
        return out;
    }
    // The extra data is captured by value, so it lives as long as the handler does. A null value
    // stands for a login page without extra members.
    Page loginPage(const std::string& query = "", const json& extra = nullptr)
    {
        return fetch("/quintovale/login" + query, [extra](HttpRequest& r) { Frontend::login(r, extra); });
    }
    // The id goes into the query and the browser's own headers go with it. Both count: the right
    // id from a browser with another cookie is sent to the login page.
    Page applicationPage(const std::string& id, const Browser& b)
    {
        return fetch("/quintovale/?id=" + id, [](HttpRequest& r) { Frontend::quintovale(r); }, b.headers());
    }
    // Returns an empty string when the answer carries no id. ApplicationPageData relies on that to
    // notice a login that still has to be confirmed.
    std::string loginAs(const std::string& user, Browser& b)
    {
        auto in = login({user, "secret"}, b);
        EXPECT_EQ(in.status, 200) << in.detail;
        return in.body.value("id", "");
    }

    testsupport::TempDir dir{"qvfrontend"};
    std::string htdocs;
};

TEST_P(FrontendTest, LoginPageShellHeadersAndData)
{
    Page p = loginPage();
    ASSERT_EQ(p.status, 200);
    // The nonce is read from the start-up data and then looked for in the header, which proves
    // that script and policy were made with the same one.
    const std::string nonce = p.data.value("cspNonce", "");
    ASSERT_EQ(nonce.size(), 12u);
    // Header names are looked up in lower case. A missing header gives an empty string here, so
    // the searches below fail with a message instead of throwing.
    const std::string& csp = p.headers["content-security-policy"];
    EXPECT_NE(csp.find("script-src 'self' 'nonce-" + nonce + "'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'self' 'nonce-" + nonce + "'"), std::string::npos) << csp;
    EXPECT_EQ(p.headers["referrer-policy"], "same-origin");
    for (const char* part : {"<title>Quintovale - Login</title>",
             "<link rel=\"icon\" href=\"/quintovale/res/qv/favicon.ico\">",
             "<link rel=\"modulepreload\" href=\"/quintovale/res/qv/js/login.js\">",
             "<script type=\"module\" nonce=\"", "src=\"/quintovale/res/qv/js/login.js\"></script>",
             "We're sorry but this application doesn't work properly without JavaScript enabled."})
        EXPECT_NE(p.body.find(part), std::string::npos) << part;
    // The opposite of what ApplicationPageData expects for the same file name.
    EXPECT_EQ(p.body.find("hack-subset.css"), std::string::npos) << "the mono font is the application's";
    // The resource hash: ten Base64 characters after the style sheets.
    const size_t h = p.body.find("css/login.css?");
    ASSERT_NE(h, std::string::npos);
    // "css/login.css?" has 14 characters. Of the 11 after it ten are the hash and the last must be
    // the quote that closes the attribute, so a longer hash fails.
    EXPECT_EQ(p.body.substr(h + 14, 11).back(), '"');
    EXPECT_EQ(p.data["lang"], "en");
    EXPECT_EQ(p.data["prefix"], "/quintovale");
    // Settings nobody made are left out of the data, not sent as null; contains() would be true
    // for a null member.
    for (const char* absent : {"css", "logo", "notification", "colors", "mode", "onboarding", "beta", "timeout", "urls"})
        EXPECT_FALSE(p.data.contains(absent)) << absent;
    // A new nonce for every rendering.
    EXPECT_NE(loginPage().data.value("cspNonce", ""), nonce);
}

// The hash is computed once per process and depends on the archive's modification time, so the
// test moves that time and checks when the pages notice.
TEST_P(FrontendTest, ResourceHashFollowsTheArchive)
{
    // Gives an empty string when the page has no style sheet link, which the size checks below
    // turn into a failure instead of two equal empty hashes.
    auto hashOf = [](const Page& p) {
        const size_t at = p.body.find("css/login.css?");
        return at == std::string::npos ? std::string() : p.body.substr(at + 14, 10);
    };
    const std::string first = hashOf(loginPage());
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(hashOf(loginPage()), first) << "kept for the life of the process";
    // A new archive, replaced by rename as the build does; the next start
    // of the process announces it.
    const std::string archive = dir.file("res/qv.res");
    // The old modification time is kept so that the new one can be set at a known distance from
    // it.
    struct stat before{};
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);
    // The same key with three bytes of data instead of two, written to a temporary name and
    // renamed over the old archive.
    auto r = testsupport::run({"cdb", "-c", "-t", archive + ".tmp", archive}, "+8,3:res/x.js->///\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // Both archives may be made within the same second, and equal times would give equal hashes.
    // The new one is therefore set 100 seconds ahead, for example from 1000 to 1100; the array
    // holds access time and modification time.
    const timespec times[2] = {{before.st_mtime + 100, 0}, {before.st_mtime + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
    // The file is already new, but the running process keeps announcing the old hash.
    EXPECT_EQ(hashOf(loginPage()), first);
    // Dropping both caches stands for the restart. The archive is looked at again and its later
    // time gives another hash.
    Frontend::resetState();
    CdbCache::clearCache();
    const std::string second = hashOf(loginPage());
    EXPECT_EQ(second.size(), 10u);
    EXPECT_NE(second, first);
}

TEST_P(FrontendTest, LoginPageExtraDataReplacesMembersAndIsEscaped)
{
    // "lang" is a member the page sets itself, so the given value must win; "state" is new and is
    // simply added. Its text would close the script element if it were written as it is.
    Page p = loginPage("", json{{"lang", "xx"}, {"state", "</script><script>alert(1)</script>&'"}});
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.data["lang"], "xx");
    // The JSON parser turns the escapes back, so the reader gets exactly the text that was passed
    // in.
    EXPECT_EQ(p.data["state"], "</script><script>alert(1)</script>&'");
    // The raw sequence must not be in the page, because an HTML parser ends a script at the first
    // closing tag, even inside a string.
    EXPECT_EQ(p.body.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(p.body.find("\\u003c/script\\u003e"), std::string::npos);
}

TEST_P(FrontendTest, CachedBrandingAndMaintenance)
{
    // The update is the SET list of one case. A nullptr for logo or notification means that the
    // page must not carry the member.
    struct Case {
        const char* what;
        const char* update;
        json logo;
        json notification;
    } cases[] = {
        {"login logo flag without logos", "RES_LOGINLOGO=1, RES_LOGO_SVG=NULL, RES_LOGO=NULL", nullptr, nullptr},
        {"svg before png", "RES_LOGINLOGO=1, RES_LOGO_SVG='a.svg', RES_LOGO='a.png'", "a.svg", nullptr},
        {"png alone", "RES_LOGINLOGO=1, RES_LOGO_SVG=NULL, RES_LOGO='a.png'", "a.png", nullptr},
        {"flag off", "RES_LOGINLOGO=0, RES_LOGO='a.png'", nullptr, nullptr},
        {"notification off", "RES_NOTIFICATION_ENABLED=0, RES_NOTIFICATION_TEXT='hello'", nullptr, nullptr},
        {"notification on", "RES_NOTIFICATION_ENABLED=1, RES_NOTIFICATION_TEXT='hello'", nullptr, "hello"},
    };
    for (const auto& c : cases) {
        // All columns go back to their neutral values first, so a case names only what it needs
        // and inherits nothing from the one before.
        exec("UPDATE RESELLERS SET RES_LOGINLOGO=0, RES_LOGO=NULL, RES_LOGO_SVG=NULL, RES_NOTIFICATION_ENABLED=0, "
             "RES_NOTIFICATION_TEXT=NULL WHERE RES_CUSTOMERID=1");
        exec(std::string("UPDATE RESELLERS SET ") + c.update + " WHERE RES_CUSTOMERID=1");
        // The pages are built from cached settings, not from the table, so each change has to be
        // loaded before the page is fetched.
        Frontend::reloadSettings(*conn);
        Frontend::_initialized = true;
        Page p = loginPage();
        // An absent member is read as null, which is what nullptr in the table stands for.
        EXPECT_EQ(p.data.contains("logo") ? p.data["logo"] : json(), c.logo) << c.what;
        EXPECT_EQ(p.data.contains("notification") ? p.data["notification"] : json(), c.notification) << c.what;
    }
    exec("UPDATE RESELLERS SET RES_COLOR_PRIMARY_LIGHT='#112233', RES_COLOR_SECONDARY_DARK='#445566' "
         "WHERE RES_CUSTOMERID=1");
    // The maintenance switch is a key and value row, not a column of the reseller, but the same
    // reload picks it up.
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')");
    Frontend::reloadSettings(*conn);
    Page p = loginPage();
    // The column names put the colour before the scheme, the page's keys the scheme before the
    // colour: RES_COLOR_PRIMARY_LIGHT becomes light.primary. Only the two colours that were set
    // appear.
    EXPECT_EQ(p.data["colors"], (json{{"light.primary", "#112233"}, {"dark.secondary", "#445566"}}));
    // Mode 2 is how the page reports maintenance; SavedMaintenanceShowsOnTheNextPage waits for the
    // same number.
    EXPECT_EQ(p.data["mode"], 2);
}

TEST_P(FrontendTest, CustomStyleSheetAndBetaFlags)
{
    // An empty name is the answer for "no custom style sheet". The steps below put different
    // things under the name custom.css, and only a file that can be reached counts.
    EXPECT_EQ(Frontend::checkCustomCss(), "");
    ::mkdir((htdocs + "/custom.css").c_str(), 0755);
    EXPECT_EQ(Frontend::checkCustomCss(), "") << "a directory is no style sheet";
    ::rmdir((htdocs + "/custom.css").c_str());
    // The link itself exists but its target does not, so a check that does not follow links would
    // wrongly accept it.
    ASSERT_EQ(::symlink("missing.css", (htdocs + "/custom.css").c_str()), 0);
    EXPECT_EQ(Frontend::checkCustomCss(), "") << "a link to nothing is no style sheet";
    ::unlink((htdocs + "/custom.css").c_str());
    // The link had to be removed first: opening it for writing would follow it and create
    // missing.css instead of a plain file.
    std::ofstream(htdocs + "/custom.css") << "body{}";
    // The bare file name comes back, not its path on the disk, and the page's css member carries
    // the same name.
    EXPECT_EQ(Frontend::checkCustomCss(), "custom.css");
    EXPECT_EQ(loginPage().data["css"], "custom.css");

    json data = json::object();
    Frontend::loadBetaFlags(data);
    // Without any flag the member is not made at all, not even as an empty list.
    EXPECT_FALSE(data.contains("beta"));
    // The value is split at the commas, each piece is trimmed and empty ones are dropped. This
    // text has five pieces, of which the second and fourth are empty, so three flags remain.
    QvDefaults::_defaults["beta"] = " one , ,two,, three ";
    Frontend::loadBetaFlags(data);
    EXPECT_EQ(data["beta"], (json{"one", "two", "three"}));
    // The default is text, but the page must send it as a number: "900" becomes 900.
    QvDefaults::_defaults["quintovale.web.timeout"] = "900";
    QvDefaults::_defaults["login.help.url"] = "https://help.example/";
    Page p = loginPage();
    EXPECT_EQ(p.data["timeout"], 900);
    EXPECT_EQ(p.data["urls"], (json{{"help", "https://help.example/"}}));
}

TEST_P(FrontendTest, ApplicationPageSendsStrangersToTheLogin)
{
    Browser b;
    // No id in the query at all.
    Page none = fetch("/quintovale/", [](HttpRequest& r) { Frontend::quintovale(r); }, b.headers());
    EXPECT_EQ(none.status, 302);
    // An id that no login gave is answered in the same way as none.
    Page forged = applicationPage("AAAAAAAAAAAAAAAAAAAAAAAA", b);
    EXPECT_EQ(forged.status, 302);
    // A user whose customer lacks the web login never gets a session to
    // show; one who has it, but whose right was taken since, is sent back.
    const std::string id = loginAs("c400", b);
    // The right is taken from the customer while the session of its user goes on.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=5 AND CP_MODULEID=1 AND CP_PERMISSIONID=1");
    // The permissions of customers are cached, so the deleted row has no effect on a running
    // session before this reload.
    WebSession::reloadCustomerPermissions(*conn, 5);
    Page p = applicationPage(id, b);
    EXPECT_EQ(p.status, 302);
    // The session has not ended, so the address carries no reason, unlike in the next test.
    EXPECT_EQ(p.headers["location"], "/quintovale/login");
}

// A page reloaded after its session ended lands on the login page with the
// reason's word; the address of a login that took over never goes into a
// link.
TEST_P(FrontendTest, AnEndedSessionsPageLandsOnTheLoginWithTheReason)
{
    Browser first, second;
    // A second address makes the second login one from elsewhere.
    second.ip = "192.0.2.7";
    const std::string id = loginAs("c200", first);
    ASSERT_EQ(applicationPage(id, first).status, 200);
    // The confirmation lets this login go ahead although the user has a session in the first
    // browser, and that session ends with it.
    ASSERT_EQ(login({"c200", "secret", json{{"confirm", true}}}, second).status, 200);
    Page p = applicationPage(id, first);
    EXPECT_EQ(p.status, 302);
    EXPECT_EQ(p.headers["location"], "/quintovale/login?ended=login");
    // Another browser with the same id text is sent to the login alone.
    Browser stranger;
    // The cookie is not the one the session was made with. Knowing an id is therefore not enough
    // to learn that its session ended or why.
    stranger.cookie = "0badc0de";
    EXPECT_EQ(applicationPage(id, stranger).headers["location"], "/quintovale/login");
}

TEST_P(FrontendTest, ApplicationPageData)
{
    // The name goes into the start-up data of c200, so this is the escaping test for data that a
    // user can edit.
    exec("UPDATE CONTACTS SET CON_FIRSTNAME='</script><b>', CON_LASTNAME='x' WHERE CON_ID=104");
    Browser b;
    const std::string id = loginAs("c200", b);
    Page p = applicationPage(id, b);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.body.find("</script><b>"), std::string::npos);
    // Unlike the login page, which allows inline styles only by nonce, the application page allows
    // them in general; its scripts are not covered by this check.
    EXPECT_NE(p.headers["content-security-policy"].find("style-src 'self' 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(p.body.find("hack-subset.css"), std::string::npos);
    EXPECT_NE(p.body.find("<title>Quintovale</title>"), std::string::npos);
    // A reference into p, so it goes on showing the first page while later pages are fetched
    // below.
    const json& d = p.data;
    EXPECT_EQ(d["id"], id);
    EXPECT_EQ(d["user"]["login"], "c200");
    EXPECT_NE(d["user"]["name"].get<std::string>().find("</script><b>"), std::string::npos);
    EXPECT_FALSE(d["user"].contains("admin"));
    EXPECT_EQ(d["flags"], json::array());
    EXPECT_TRUE(d["systemTime"].is_number_integer());
    // The parser uses the unsigned type only for whole numbers that are not negative, so a
    // negative expiry fails here; the check on systemTime takes either sign.
    EXPECT_TRUE(d["expire"].is_number_unsigned());
    EXPECT_EQ(d["stats"]["loginIp"], b.ip);
    EXPECT_FALSE(d["stats"].contains("lastLoginTime")) << "the only login is this one";
    {
        // The login's own entry is written after the session's login time
        // was taken, which may be in the next second.
        auto s = conn->prepare("UPDATE LOG SET LOG_TIMESTAMP=:1 WHERE LOG_EVENTID=2");
        // With a session login time of 1000 the log entry is moved to 1001. It must still count as
        // this login and not as an earlier one.
        const Date written(static_cast<time_t>(d["stats"]["loginTime"].get<int64_t>() + 1));
        s->bindDateTime(written);
        s->execute();
        EXPECT_FALSE(applicationPage(id, b).data["stats"].contains("lastLoginTime")) << "a second later";
    }
    EXPECT_EQ(d["notifications"], json::array());
    EXPECT_TRUE(d["perm"].is_array());
    ASSERT_TRUE(d["nav"].is_array() && !d["nav"].empty());
    EXPECT_EQ(d["nav"][0]["group"], "management");
    EXPECT_EQ(d["nav"][0]["items"][0], (json{{"title", "dashboard"}, {"icon", "mdi-view-dashboard"}, {"link", "/"}}));

    // A second login from elsewhere: the first one is the previous login now
    // (a login of the same second from the same address would count as this
    // one).
    Browser again;
    again.ip = "192.0.2.20";
    // The first session of c200 still exists, so this login may need a confirmation; the id is
    // then empty and the block below logs in again with one.
    const std::string second = loginAs("c200", again);
    json confirm;
    if (second.empty()) {
        auto in = login({"c200", "secret", json{{"confirm", true}}}, again);
        ASSERT_EQ(in.status, 200) << in.detail;
        confirm = in.body["id"];
    }
    // Takes the id from whichever of the two logins gave one.
    Page later = applicationPage(second.empty() ? confirm.get<std::string>() : second, again);
    ASSERT_EQ(later.status, 200);
    // Seen from the second browser, the login of the first one is the previous login.
    EXPECT_EQ(later.data["stats"]["lastLoginIp"], b.ip);
    EXPECT_TRUE(later.data["stats"]["lastLoginTime"].is_number_integer());
    // The default is set after the first page was checked for an empty flag list. The braces in
    // the comparison make a list with one element, not a string.
    QvDefaults::_defaults["webspace.screenshots.enabled"] = "1";
    EXPECT_EQ(applicationPage(second.empty() ? confirm.get<std::string>() : second, again).data["flags"],
              json{"no-screenshots"});
}

// The start-up data's notifications follow the agents: a server the user
// may use whose agent is away is one, and it goes when the agent connects.
// The menu's custom links open their pages as frames the page allows,
// with a reference to the session that is not its id.
TEST_P(FrontendTest, StartUpDataCarriesNotificationsAndSignedCustomLinks)
{
    // Server objects stay registered in the process. Leftovers from another test could pass for a
    // connected agent here.
    Objects::Server::clearRegistry();
    const std::string host = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
    // The first row is the menu group and the second the link in it. Their URI parts are joined to
    // the link /tools/wiki that is checked below.
    exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_TITLE, CL_URI, CL_SORT) VALUES "
         "(1, 0, 1, 'Tools', 'tools', 0)");
    exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_PARENT, CL_TITLE, CL_URI, CL_SORT, CL_URL, "
         "CL_ICON, CL_KEY) VALUES (2, 1, 1, 1, 'Wiki', 'wiki', 0, 'https://wiki.example:8443/w', 'mdi-book', '" +
         Crypt::encrypt("pw") + "')");
    Browser b;
    const std::string id = loginAs("admin", b);
    Page p = applicationPage(id, b);
    ASSERT_EQ(p.status, 200) << p.body;
    // The host identifier goes into the key, the path and the name, so it is read from the table
    // and not written out here.
    EXPECT_EQ(p.data["notifications"],
              json::array({{{"key", "server/" + host + "/notConnected"}, {"title", "Quintovale not connected"},
                            {"class", "server"}, {"path", "/servers/edit/" + host + "/"},
                            {"hint", "Server can't be managed"}, {"name", host}}}));
    // Stays null when there is no group of that title, which the assertion after the loop reports
    // together with the whole menu.
    json wiki;
    for (const auto& g : p.data["nav"])
        if (g.value("title", "") == "Tools")
            wiki = g["items"][0];
    ASSERT_TRUE(wiki.is_object()) << p.data["nav"].dump();
    EXPECT_EQ(wiki["link"], "/tools/wiki");
    // A search backwards from position 0 finds only a match at the very start, so this asks for
    // the prefix and leaves the reference after "sid=" open.
    EXPECT_EQ(wiki["url"].get<std::string>().rfind("https://wiki.example:8443/w?sid=", 0), 0u) << wiki.dump();
    // The whole menu is searched as text, so the session id may not turn up in any link.
    EXPECT_EQ(p.data["nav"].dump().find(id), std::string::npos);
    EXPECT_NE(p.headers["content-security-policy"].find("frame-src wiki.example:8443"), std::string::npos)
        << p.headers["content-security-policy"];

    qvcptest::LiveConnection agent;
    // Ties server 1 to the live connection. The next page of the same session must then have an
    // empty list, without a new login.
    Objects::Server::get(*conn, 1, "en")->connected(*conn, agent.conn, json::object());
    EXPECT_EQ(applicationPage(id, b).data["notifications"], json::array());
    // The server object lets go of the connection and the registry is emptied before agent goes
    // out of scope, so nothing keeps pointing to it.
    Objects::Server::disconnect(agent.conn);
    Objects::Server::clearRegistry();
}

TEST_P(FrontendTest, NavigationFollowsTheRights)
{
    // The rights are number pairs as the session holds them. The items are the titles of all menu
    // groups in one list, so their order counts as well as their presence.
    struct Case {
        const char* what;
        std::list<UserInfo::PermissionPair> rights;
        json perm;
        std::vector<std::string> items;
    } cases[] = {
        {"front end only", {{1, 1}}, json::array(), {"dashboard", "accounts"}},
        {"servers without hosting", {{1, 1}, {3, 3}}, json{"accounts", "servers"}, {"dashboard", "accounts"}},
        {"panel without servers", {{1, 1}, {1, 8}}, json{"quintovale"}, {"dashboard", "settings", "accounts"}},
        {"servers, backup and dns", {{1, 8}, {3, 1}, {3, 8}}, json{"quintovale"},
         {"dashboard", "settings", "accounts", "servers", "backup", "dnsManagement"}},
        {"customers", {{1, 7}, {2, 7}}, json{"customers"},
         {"dashboard", "customers", "newsletter", "accounts", "domains", "mail"}},
    };
    for (const auto& c : cases) {
        inSession("c200", [&](WebSession& s) {
            // Derived only to reach the session's _permissions. The rights are replaced in the
            // object, so the database rows stay as they are for the next case.
            struct Rights : WebSession {
                static void set(WebSession& s, std::list<PermissionPair> p) { static_cast<Rights&>(s)._permissions = p; }
            };
            Rights::set(s, c.rights);
            // Called directly, without a page around it. The permission list and the menu are
            // separate results: "servers without hosting" has the permission "servers" but no such
            // menu item.
            json nav = App::Perm::getJson(*conn, s, nullptr);
            EXPECT_EQ(nav["perm"], c.perm) << c.what;
            std::vector<std::string> items;
            for (const auto& g : nav["nav"])
                for (const auto& i : g["items"])
                    items.push_back(i["title"]);
            EXPECT_EQ(items, c.items) << c.what;
            EXPECT_FALSE(nav.contains("accounts")) << c.what;
        });
    }
}

// The onboarding endpoints refuse in the reader's language: the browser's
// for a session request, the session's for a save.
TEST_P(FrontendTest, OnboardingRefusalIsTranslated)
{
    const std::string locale = dir.file("locale");
    // The directory layout is the one gettext expects: language, LC_MESSAGES, then a catalogue
    // named after the text domain.
    std::filesystem::create_directories(locale + "/de/LC_MESSAGES");
    // The entry with the empty msgid is the catalogue's header and gives the character set.
    std::ofstream(dir.file("de.po")) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                        "msgid \"Not in onboarding mode.\"\nmsgstr \"Nicht im Einrichtungsmodus.\"\n";
    auto made = testsupport::run({"msgfmt", "-o", locale + "/de/LC_MESSAGES/quintovale.mo", dir.file("de.po")});
    ASSERT_EQ(made.status, 0) << made.out;
    I18n::bindTextDomain("quintovale", locale);
    I18n::addLanguage("de");
    // Translations are bound for the whole process, so they are undone on every way out, also when
    // an assertion ends the test early.
    struct Unbind {
        ~Unbind()
        {
            I18n::bindTextDomain("", "");
            I18n::cleanup();
        }
    } unbind;
    // Parsing without exceptions: a body that is no JSON object is returned as it is and shows up
    // in the failure message.
    auto detail = [](const Page& p) {
        json doc = json::parse(p.body, nullptr, false);
        return doc.is_object() ? doc.value("detail", "") : p.body;
    };

    // The fixture's administrator has a password: no onboarding.
    auto newSession = [](HttpRequest& r) {
        // Both requests ask for German in the body, but the second is answered in English. The
        // refusal follows the Accept-Language header and not this member.
        json body{{"lang", "de"}};
        App::Onboarding::newSession(r, body);
    };
    Page de = fetch("/quintovale/app/onboarding/session", newSession, {"Accept: application/json", "Accept-Language: de-DE,de;q=0.9,en;q=0.5"});
    EXPECT_EQ(de.status, 401);
    EXPECT_EQ(detail(de), "Nicht im Einrichtungsmodus.");
    Page en = fetch("/quintovale/app/onboarding/session", newSession, {"Accept: application/json", "Accept-Language: en"});
    EXPECT_EQ(en.status, 401);
    EXPECT_EQ(detail(en), "Not in onboarding mode.");

    // A save from a normal session, whose language is German.
    Browser b;
    const std::string id = loginAs("c200", b);
    // The language is set in the stored session, so the refusal of the save must take it from
    // there.
    exec("UPDATE SESSIONS SET S_LANGUAGE='de' WHERE S_USERID=4");
    std::vector<std::string> headers = b.headers();
    headers.push_back("Accept: application/json");
    Page save = fetch("/quintovale/app/onboarding/save?id=" + id,
        [id](HttpRequest& r) {
            json body{{"id", id}};
            App::Onboarding::save(r, body);
        },
        headers);
    EXPECT_EQ(save.status, 401);
    EXPECT_EQ(detail(save), "Nicht im Einrichtungsmodus.");
}

// Works on plain JSON, so it needs neither the database nor the server and is not run per session
// backend.
TEST(ApiDocFilter, RemovesWholeSegmentsOnly)
{
    json paths = {{"/backup/db", 1}, {"/backup/db/{id}", 2}, {"/backup/dbx", 3}, {"/backup/jobs/db", 4},
                  {"/databases", 5}, {"/databases/{id}/users", 6}, {"/database", 7}, {"/panel", 8}, {"/panel/sbom", 9}};
    // Removes /backup/db and /backup/db/{id}. /backup/dbx only begins with the same letters and
    // /backup/jobs/db only ends with them, so both stay.
    App::filterPaths(paths, "/backup/db");
    App::filterPaths(paths, "/databases");
    App::filterPaths(paths, "/panel");
    std::vector<std::string> left;
    for (auto& [k, v] : paths.items())
        left.push_back(k);
    // Each call removes two of the nine paths, so three are left. JSON objects are walked in key
    // order, which makes a fixed list good enough for the comparison.
    EXPECT_EQ(left, (std::vector<std::string>{"/backup/dbx", "/backup/jobs/db", "/database"}));
}

// A saved panel setting reaches the cached state that the pages are built
// from through the bus: the pages show it, with no reload by hand and no
// restart.
TEST_P(FrontendTest, SavedMaintenanceShowsOnTheNextPage)
{
    // The second argument runs each job on the spot, so the test needs no worker threads.
    msgBus.init(&server->loop, [](std::function<void()> job) { job(); });
    Frontend::subscribe();
    const Page before = loginPage();
    ASSERT_EQ(before.status, 200);
    // If maintenance were already on, the wait below would succeed without any message having
    // arrived.
    ASSERT_NE(before.data.value("mode", 0), 2) << before.data.dump();
    Objects::Panel(json{{"maintenance", true}}, "en").save(*conn);
    // The message takes its way through the loop, so the page may lag behind the save; it is asked
    // for again until it changes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return loginPage().data.value("mode", 0) == 2; }));
    Objects::Panel(json{{"maintenance", false}}, "en").save(*conn);
    // Compared with the page from before the test and not with a fixed number; value() gives 0 for
    // both when the member is absent.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return loginPage().data.value("mode", 0) == before.data.value("mode", 0); }));
    // The bus holds a pointer to the server's loop and has to stop before the fixture takes the
    // server down.
    msgBus.shutdown();
}

// TEST_P cases run only when they are given parameters; this runs them for the session backends.
QV_SESSION_BACKENDS(FrontendTest);

} // namespace
