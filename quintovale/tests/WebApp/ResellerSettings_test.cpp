// A reseller's own settings through the browser application's settings
// endpoint, over real HTTP on loopback with the job queue and the panel
// database on SQLite and MariaDB: what is saved is read back, logo uploads
// land as files in a private document directory and are served from there,
// and the login page (once the bus has delivered the save's message) and
// the customers' pages show a saved change.
//
// Callers: the administrator (customer 1), the reseller (customer 2), its
// customer c200 (customer 3) and another reseller, c400 (customer 5, below
// the administrator).

#include "AppFixture.h"

#include "main/ConfigItems.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/WebApp/Deferral.h"
#include "server/WebApp/Frontend.h"

#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Util/Base64.h"

#include <array>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace resellersettings_test {

namespace {

using apptest::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

// A 1x1 PNG image.
const char kPng[] = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The length comes from the string itself, so bytes after an embedded NUL are encoded too.
std::string b64(const std::string& bytes)
{
    return Base64::encode(bytes.data(), bytes.size());
}

// A valid SVG with a script in it. The upload accepts it as an SVG and refuses it as a PNG. The
// script only sets the document title.
const std::string kScriptSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                               "<script>document.title='ran'</script><rect width=\"10\" height=\"10\"/></svg>";

// The order matters: these values index kCallerNames, the sessions of everybody() and the status
// arrays of the permission table. CALLERS must stay last, because it is the size of all three.
enum Caller { ADMIN, RESELLER, CUSTOMER, OTHER_RESELLER, CALLERS };
const char* const kCallerNames[CALLERS] = {"administrator", "reseller", "its customer", "another reseller"};

// Requests go from the router to the job queue, whose workers answer them. Bus deliveries are held
// back in busJobs and run only when a test calls deliver() or settle(), so a test decides when the
// front end hears of a save.
class ResellerSettingsApp : public apptest::AppRoutes {
protected:
    void SetUp() override
    {
        // Comes first because server and the database helpers used below belong to the base class.
        AppRoutes::SetUp();
        htdocs = dir.file("htdocs");
        ::mkdir(htdocs.c_str(), 0755);
        // The stream is a temporary, so it is closed and its text written out at the end of this
        // statement, before Configuration::load reads the file. The certificate path names a file
        // that does not exist; the certificate test counts on that and creates it later.
        std::ofstream(dir.file("panel.conf")) << "http_url_prefix = /quintovale\nbase_path = " << dir.path()
                                              << "\nhttp_htdocs_path = htdocs\nresource_path = res\n"
                                              << "http_ssl_certificate = " << dir.file("missing.pem") << "\n";
        ASSERT_TRUE(Configuration::load(dir.file("panel.conf"), ConfigItems::mainProgram(), false))
            << Configuration::getLastError();
        // Done both before and after a test, because the front end is reached through static calls
        // and what it keeps would outlast the fixture.
        Frontend::resetState();

        queue = std::make_unique<QvServerJobQueue>(&server->loop, 3, 3, 3);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        App::Deferral::init(server->loop, *queue);
        QvServerJobQueue* jq = queue.get();
        // The handler holds a plain pointer to the queue and does not own it, so no request may
        // reach this router once TearDown has reset the queue.
        router = std::make_unique<HttpRouter>([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
        // Route registration needs a websocket router, but the tests send plain HTTP only, so its
        // handler does nothing.
        websocketRouter = std::make_unique<WebsocketRouter>([](WebsocketRequest&) {});
        // Deliveries of the bus wait here until a test runs them.
        msgBus.init(&server->loop, [this](std::function<void()> job) {
            // The bus may hand over a job while the test thread is in deliver(), so both take this
            // mutex around busJobs.
            std::lock_guard<std::mutex> lock(busMutex);
            busJobs.push_back(std::move(job));
        });
        Frontend::addRoutes(*router);
        App::addRoutes(*router, *websocketRouter);

        // Customer 3 is left out on purpose: the permission table expects 401 for it in every row.
        for (int customer : {1, 2, 5})
            grant(customer, Rights::PANEL_SETTINGS);
        for (Permissions::Pair right : {Rights::PANEL_LOGIN, Rights::PANEL_CUSTOMERS})
            grant(2, right);
        // Ties the contacts behind the logins to customers 2, 3 and 5, whose rows the tests check
        // afterwards.
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=2 WHERE CON_ID=102");
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=3 WHERE CON_ID IN (104, 105)");
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=5 WHERE CON_ID=107");
        // The other reseller starts with a colour and a prefix of its own. Tests use them to show
        // that a save by someone else leaves this row alone and that its own save keeps the fields
        // it did not send.
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_COLOR_PRIMARY_LIGHT, RES_CONTIDPREFIX) VALUES "
             "(5, '#123456', 'other')");
    }
    void TearDown() override
    {
        // The bus stops first so that no new deliveries arrive, then the workers stop, and only
        // then do the queue and the routers go. The base class comes last because the queue and
        // the bus were given the loop of its server.
        msgBus.shutdown();
        queue->stop();
        queue.reset();
        router.reset();
        websocketRouter.reset();
        Frontend::resetState();
        AppRoutes::TearDown();
    }

    void grant(int customer, Permissions::Pair right)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 0)");
    }

    // Both parts are needed for a request: the browser supplies the headers, and the id travels in
    // the query string.
    struct Session {
        websessiontest::Browser browser;
        std::string id;
    };

    Session logIn(const std::string& login, const std::string& ip)
    {
        Session s;
        // Set before the login so that the login already comes from this address; each caller has
        // a different one.
        s.browser.ip = ip;
        s.id = appLogin(login, "secret", s.browser);
        return s;
    }

    std::array<Session, CALLERS> everybody()
    {
        // Must follow the order of Caller. A braced list is evaluated from left to right, so the
        // logins also happen in that order.
        return {logIn("admin", "192.0.2.10"), logIn("reseller", "192.0.2.20"), logIn("c200", "192.0.2.30"),
                logIn("c400", "192.0.2.40")};
    }

    // Sends a request as the given session and adds the panel's URL prefix itself, so callers pass
    // paths such as "/app/settings".
    Reply ask(const Session& s, const std::string& method, const std::string& path, const std::string& body = "")
    {
        auto headers = s.browser.headers();
        std::string target = path;
        // The id joins an existing query with "&" and otherwise starts one with "?":
        // "/app/settings" becomes "/app/settings?id=" plus the id. A session without an id leaves
        // the path as it is.
        if (!s.id.empty())
            target += (path.find('?') == std::string::npos ? "?id=" : "&id=") + s.id;
        // POST and PATCH get a content type and body headers even when the body is empty; a GET
        // gets them only if it has a body.
        const bool framed = !body.empty() || method == "POST" || method == "PATCH";
        if (framed)
            headers.push_back("Content-Type: application/json");
        return httptest::exchange(*server,
                                  httptest::jsonRequest(method, "/quintovale" + target, "panel.test", headers,
                                                        framed ? httptest::bodyHeaders(body) : "", body),
                                  30.0);
    }
    Reply patch(const Session& s, const json& body) { return ask(s, "PATCH", "/app/settings", body.dump()); }
    // A wrong status is recorded as a failure without ending the test, and an answer without
    // "data" yields an empty object.
    json settingsOf(const Session& s)
    {
        Reply r = ask(s, "GET", "/app/settings");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.doc.value("data", json::object());
    }

    // The page data (window.$QV) of a page.
    static json pageData(const Reply& r)
    {
        const std::string start = "window.$QV = Object.freeze(";
        const size_t at = r.body.find(start);
        // A page without the marker gives a JSON null, which differs from the discarded value that
        // the parser returns for broken text.
        if (at == std::string::npos)
            return nullptr;
        const size_t end = r.body.find(");</script>", at);
        // The marker is 27 characters long. With the marker found at 100 and the end at 190, the
        // JSON starts at 127 and is 63 characters long. The last argument turns parser exceptions
        // off.
        return json::parse(r.body.substr(at + start.size(), end - at - start.size()), nullptr, false);
    }
    // Unlike ask(), this takes the whole path including "/quintovale" and adds no session, so by
    // default it acts as a visitor who is not logged in.
    Reply get(const std::string& target, const std::vector<std::string>& headers = {})
    {
        return httptest::exchange(*server, httptest::jsonRequest("GET", target, "panel.test", headers, "", ""), 30.0);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(htdocs))
            out.push_back(entry.path().filename().string());
        // Directory order is unspecified. Tests compare whole lists and pick entries by position,
        // so the names are sorted.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the column as text, with SQL NULL as the word "NULL" so that it can be told from an
    // empty string. The check expects at most one row per customer. The name goes into the SQL
    // unquoted and must be a column name.
    std::string column(const std::string& name, int customer)
    {
        if (count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(customer) + " AND " + name +
                  " IS NULL") == 1)
            return "NULL";
        return text("SELECT " + name + " FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(customer));
    }

    // A save sends its message before it answers, so the first delivery
    // run after the answer brings it to the front end's cache.
    void settle()
    {
        // Waits because the message may reach busJobs a little after the answer. A timeout ends
        // only this helper, not the test that called it.
        ASSERT_TRUE(testsupport::waitUntil([&] { return deliver() > 0; }));
    }

    // Runs the bus deliveries queued so far.
    size_t deliver()
    {
        // The jobs are swapped out under the lock and run without it. A job that makes the bus
        // queue another would otherwise block on the mutex this thread already holds. Such a new
        // job waits for the next call, and the result counts only the jobs run in this one.
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(busMutex);
            jobs.swap(busJobs);
        }
        for (auto& job : jobs)
            job();
        return jobs.size();
    }

    testsupport::TempDir dir{"qvreseller"};
    std::string htdocs;
    // Guards busJobs, which the bus fills and the test empties.
    std::mutex busMutex;
    std::vector<std::function<void()>> busJobs;
    std::unique_ptr<QvServerJobQueue> queue;
    std::unique_ptr<WebsocketRouter> websocketRouter;
};

TEST_P(ResellerSettingsApp, SavedSettingsAreReadBackAndTheLoginPageShowsThemAtOnce)
{
    Session admin = logIn("admin", "192.0.2.10");
    // The page is served once before the save: its cached settings are
    // then in place and only the save's reload can bring the change.
    Reply before = get("/quintovale/login");
    ASSERT_EQ(before.status, 200);
    EXPECT_FALSE(pageData(before).contains("logo"));

    // Sets nearly every kind of field in one request, so the checks below can follow each from the
    // request to the row, the settings answer and the login page.
    Reply saved = patch(admin, {{"logoData", kPng},
                                {"customLogo", true},
                                {"loginLogo", true},
                                {"colors", {{"primaryLight", "#aa0011"}, {"secondaryDark", "#00FF00"}}},
                                {"customerId", {{"start", 5000}, {"increment", 3}}},
                                {"account", {{"prefix", "k###"}}},
                                {"userPrefix", "%c-"},
                                {"notification", {{"enabled", true}, {"text", "Maintenance <b>tonight</b>\nat 22:00"}}}});
    ASSERT_EQ(saved.status, 204) << saved.body;
    EXPECT_EQ(saved.headers["connection"], "close");

    const std::vector<std::string> stored = files();
    ASSERT_EQ(stored.size(), 1u);
    const std::string logo = stored[0];
    // The name is "logo", ten more characters and ".png": 4 + 10 + 4 = 18, so the extension starts
    // at offset 14.
    EXPECT_TRUE(logo.rfind("logo", 0) == 0 && logo.size() == 18 && logo.substr(14) == ".png") << logo;
    struct stat st{};
    ASSERT_EQ(::stat((htdocs + "/" + logo).c_str(), &st), 0);
    // Owner may read and write, the group may read, and others have no access, whatever mode the
    // directory has.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<unsigned char> png;
    ASSERT_TRUE(Base64::decode(kPng, png));
    EXPECT_EQ(testsupport::readFile(htdocs + "/" + logo), std::string(png.begin(), png.end()));

    json data = settingsOf(admin);
    // The field is sent as true but read back as the name of the stored file.
    EXPECT_EQ(data["customLogo"], logo);
    EXPECT_EQ(data["loginLogo"], true);
    EXPECT_EQ(data["admin"], true);
    EXPECT_EQ(data["colors"], (json{{"primaryLight", "#aa0011"}, {"secondaryDark", "#00FF00"}}));
    // "random" was not sent and still appears, with its default of false.
    EXPECT_EQ(data["customerId"], (json{{"increment", 3}, {"random", false}, {"start", 5000}}));
    EXPECT_EQ(data["account"]["prefix"], "k###");
    EXPECT_EQ(data["userPrefix"], "%c-");
    EXPECT_EQ(data["notification"]["text"], "Maintenance <b>tonight</b>\nat 22:00");
    EXPECT_EQ(column("RES_LOGO", 1), logo);
    EXPECT_EQ(column("RES_LOGO_SVG", 1), "NULL");

    // Needed here because the login page was served before the save and its settings are cached.
    settle();
    Reply after = get("/quintovale/login");
    ASSERT_EQ(after.status, 200);
    const json page = pageData(after);
    EXPECT_EQ(page.value("logo", ""), logo);
    // The page names colours the other way round from the settings: primaryLight becomes
    // light.primary and secondaryDark becomes dark.secondary.
    EXPECT_EQ(page["colors"], (json{{"light.primary", "#aa0011"}, {"dark.secondary", "#00FF00"}}));
    // The text is data of the page, never markup of it.
    EXPECT_EQ(page.value("notification", ""), "Maintenance <b>tonight</b>\nat 22:00");
    // The parsed data above holds the tag while the raw page does not, so the page must carry the
    // text in an escaped form that JSON parsing turns back.
    EXPECT_EQ(after.body.find("<b>tonight"), std::string::npos);

    // Fetched without a session, as the login page has to show the logo before anyone has logged
    // in.
    Reply file = get("/quintovale/static/" + logo);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, std::string(png.begin(), png.end()));
    EXPECT_EQ(file.headers["content-type"], "image/png");
    EXPECT_EQ(file.headers["x-content-type-options"], "nosniff");
}

TEST_P(ResellerSettingsApp, OnlyAPngIsTakenAsThePngLogo)
{
    Session reseller = logIn("reseller", "192.0.2.20");
    // Starts with the full eight-byte signature and is eight bytes over the limit, so only its
    // size can be the reason for the refusal.
    const std::string bigPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(Objects::ResellerSettings::kMaxLogoBytes, 'x');
    struct Case {
        const char* what;
        std::string data;
        int status;
        const char* error; // text under "logoData"; null: none
    } cases[] = {
        {"a PNG", kPng, 204, nullptr},
        {"HTML under the PNG name", b64("<html><script>alert(1)</script></html>"), 400, "Logo is not a PNG image"},
        {"an SVG under the PNG name", b64(kScriptSvg), 400, "Logo is not a PNG image"},
        {"seven bytes of the signature", b64(std::string("\x89PNG\r\n\x1a", 7)), 400, "Logo is not a PNG image"},
        {"a PNG beyond the bound", b64(bigPng), 400, "Logo too large (up to 384 KiB)"},
        {"no Base64", "not base64!", 400, "Invalid input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no stored file and no name in the row, so the counts below belong
        // to this case alone.
        for (const std::string& name : files())
            fs::remove(htdocs + "/" + name);
        exec("UPDATE RESELLERS SET RES_LOGO=NULL WHERE RES_CUSTOMERID=2");
        Reply r = patch(reseller, {{"logoData", c.data}, {"customLogo", true}});
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        // The accepted case has a null error text and must leave the loop before the search below
        // uses it.
        if (c.status == 204) {
            EXPECT_EQ(files().size(), 1u);
            EXPECT_EQ(column("RES_LOGO", 2), files().at(0));
            continue;
        }
        EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body.substr(0, 300);
        EXPECT_NE(r.body.find("logoData"), std::string::npos) << r.body.substr(0, 300);
        EXPECT_TRUE(files().empty()) << "nothing is written for a refused upload";
        EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=2 AND RES_LOGO IS NOT NULL"), 0u);
    }
}

TEST_P(ResellerSettingsApp, AnSvgLogoIsServedUnderAPolicyThatRunsNoScript)
{
    Session reseller = logIn("reseller", "192.0.2.20");
    // An SVG alone changes nothing: it only comes with a PNG.
    Reply alone = patch(reseller, {{"logoDataSvg", b64(kScriptSvg)}, {"customLogo", true}});
    // The request still succeeds: the lone SVG is passed over rather than refused.
    EXPECT_EQ(alone.status, 204) << alone.body;
    EXPECT_TRUE(files().empty());

    Reply r = patch(reseller, {{"logoData", kPng}, {"logoDataSvg", b64(kScriptSvg)}, {"customLogo", true}});
    ASSERT_EQ(r.status, 204) << r.body;
    const std::vector<std::string> stored = files();
    ASSERT_EQ(stored.size(), 2u);
    // One upload, one base name.
    EXPECT_EQ(stored[0].substr(0, 14), stored[1].substr(0, 14));
    // With equal base names ".png" sorts before ".svg", but the test takes either order.
    const std::string svg = stored[0].substr(14) == ".svg" ? stored[0] : stored[1];
    // When both files exist, the settings report the SVG.
    EXPECT_EQ(settingsOf(reseller)["customLogo"], svg);

    Reply file = get("/quintovale/static/" + svg);
    ASSERT_EQ(file.status, 200);
    // The script is still in the file, byte for byte. What keeps it from running is the policy
    // header checked next: scripts fall under default-src 'none', while inline styles stay
    // allowed.
    EXPECT_EQ(file.body, kScriptSvg);
    EXPECT_EQ(file.headers["content-security-policy"], "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(file.headers["x-content-type-options"], "nosniff");

    // Something that is no SVG at all is not stored as one.
    Reply notSvg = patch(reseller, {{"logoData", kPng}, {"logoDataSvg", b64("plain text")}, {"customLogo", true}});
    EXPECT_EQ(notSvg.status, 400);
    EXPECT_NE(notSvg.body.find("Logo is not an SVG image"), std::string::npos) << notSvg.body;
    // The whole upload is refused: the valid PNG sent along is not stored either, and the files of
    // the earlier logo remain.
    EXPECT_EQ(files(), stored);
}

TEST_P(ResellerSettingsApp, ReplacingAndDroppingTheLogoRemovesTheOldFiles)
{
    Session admin = logIn("admin", "192.0.2.10");
    ASSERT_EQ(patch(admin, {{"logoData", kPng}, {"logoDataSvg", b64(kScriptSvg)}, {"customLogo", true},
                            {"loginLogo", true}})
                  .status,
              204);
    const std::vector<std::string> first = files();
    ASSERT_EQ(first.size(), 2u);

    // A PNG alone replaces both: the SVG of the old upload goes too.
    ASSERT_EQ(patch(admin, {{"logoData", kPng}, {"customLogo", true}}).status, 204);
    const std::vector<std::string> second = files();
    ASSERT_EQ(second.size(), 1u);
    // A new upload gets a new name instead of reusing the old one, so the old address never shows
    // the new image.
    EXPECT_EQ(std::find(first.begin(), first.end(), second[0]), first.end());
    EXPECT_EQ(column("RES_LOGO", 1), second[0]);
    EXPECT_EQ(column("RES_LOGO_SVG", 1), "NULL");
    // No settle() is needed, since this is the first login page fetched in this test. The second
    // save did not send loginLogo, so the logo showing here also proves that the flag from the
    // first save was kept.
    EXPECT_EQ(pageData(get("/quintovale/login")).value("logo", ""), second[0]);

    // Dropping the logo clears both names and the login-page flag.
    ASSERT_EQ(patch(admin, {{"customLogo", false}}).status, 204);
    // The login page has been served by now, so the removal shows only after the bus has
    // delivered.
    settle();
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(column("RES_LOGO", 1), "NULL");
    EXPECT_EQ(column("RES_LOGINLOGO", 1), "0");
    EXPECT_FALSE(pageData(get("/quintovale/login")).contains("logo"));
    // Without a logo the field is the value false, not an empty name.
    EXPECT_EQ(settingsOf(admin)["customLogo"], false);
}

TEST_P(ResellerSettingsApp, WhoMayReadAndChangeWhich)
{
    std::array<Session, CALLERS> callers = everybody();
    // One request and the status expected for each caller. A null refusal means that the text of a
    // 400 answer is not checked, as in the certificate row.
    struct Row {
        const char* what;
        std::string method;
        json body;
        std::array<int, CALLERS> status; // in the order of Caller
        const char* refusal = nullptr;   // text of the 400 answers
    } rows[] = {
        // clang-format off
        //                                                                                admin reseller customer other
        {"read", "GET", nullptr,                                                           {200, 200, 401, 200}},
        {"colours", "PATCH", {{"colors", {{"primaryDark", "#0a0b0c"}}}},                   {204, 204, 401, 204}},
        {"numbering", "PATCH", {{"customerId", {{"start", 77}}}},                          {204, 204, 401, 204}},
        {"notification", "PATCH", {{"notification", {{"enabled", true}}}},                 {204, 400, 401, 400},
         "Not permitted to change this setting"},
        {"login-page logo", "PATCH", {{"loginLogo", false}},                               {204, 400, 401, 400},
         "Not permitted to change this setting"},
        {"panel certificate", "PATCH", {{"tlsCertificate", nullptr}},                      {400, 400, 401, 400}},
        // clang-format on
    };
    // Sends 6 x 4 = 24 requests without resetting anything in between, so the checks after the
    // loop see the sum of all accepted saves. Resellers are refused the login-page flag even when
    // they only want to switch it off.
    for (const Row& row : rows) {
        for (int who = 0; who < CALLERS; who++) {
            SCOPED_TRACE(std::string(row.what) + " as " + kCallerNames[who]);
            Reply r = row.method == "GET" ? ask(callers[who], "GET", "/app/settings")
                                          : patch(callers[who], row.body);
            EXPECT_EQ(r.status, row.status[who]) << r.body.substr(0, 300);
            if (r.status == 400 && row.refusal) {
                EXPECT_NE(r.body.find(row.refusal), std::string::npos) << r.body.substr(0, 300);
            }
        }
    }
    // Each changed its own row only: the other reseller's colour and prefix
    // stand beside the new dark colour, nobody's notification was switched
    // on but the administrator's, and the customer has no row.
    EXPECT_EQ(column("RES_COLOR_PRIMARY_DARK", 2), "#0a0b0c");
    EXPECT_EQ(column("RES_COLOR_PRIMARY_LIGHT", 5), "#123456");
    EXPECT_EQ(column("RES_CONTIDPREFIX", 5), "other");
    EXPECT_EQ(column("RES_CUSTIDSTART", 5), "77");
    EXPECT_EQ(column("RES_NOTIFICATION_ENABLED", 1), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID IN (2, 5) AND RES_NOTIFICATION_ENABLED <> 0"),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=3"), 0u);

    const json mine = settingsOf(callers[RESELLER]);
    const json other = settingsOf(callers[OTHER_RESELLER]);
    // The key is missing for a reseller, not set to false.
    EXPECT_FALSE(mine.contains("admin"));
    EXPECT_EQ(mine["colors"], (json{{"primaryDark", "#0a0b0c"}}));
    // The save sent only primaryDark, and the light colour from the fixture is still there: a
    // PATCH leaves fields it does not name as they were.
    EXPECT_EQ(other["colors"], (json{{"primaryDark", "#0a0b0c"}, {"primaryLight", "#123456"}}));
    EXPECT_EQ(other["account"]["prefix"], "other");
    EXPECT_FALSE(mine["account"].contains("prefix"));
}

TEST_P(ResellerSettingsApp, RefusedInputNamesItsFieldAndWritesNothing)
{
    Session reseller = logIn("reseller", "192.0.2.20");
    // Puts a known colour in the row, so that a refused value that was written anyway would show
    // at the end.
    ASSERT_EQ(patch(reseller, {{"colors", {{"primaryLight", "#010203"}}}}).status, 204);
    // Several cases sit just past a limit. "abcdef" has six characters where five are allowed
    // without placeholders, "a#########bc" has 1 + 9 + 2 = 12, and 4294967296 is 2^32, one more
    // than 32 bits can hold. The last case sends a field that the settings answer contains but a
    // save does not accept.
    struct Case {
        const char* what;
        json body;
        const char* text;
    } cases[] = {
        {"a colour that breaks out of its style", {{"colors", {{"primaryLight", "red;}body{display:none"}}}},
         "Invalid input"},
        {"a colour without its sign", {{"colors", {{"primaryLight", "aabbcc"}}}}, "Invalid input"},
        {"a colour with a final line feed", {{"colors", {{"primaryLight", "#aabbcc\n"}}}}, "Invalid input"},
        {"an empty colour", {{"colors", {{"primaryLight", ""}}}}, "Invalid input"},
        {"a long prefix without placeholders", {{"account", {{"prefix", "abcdef"}}}},
         "Account prefix too long (up to 5 characters allowed when not using '#' placeholders)"},
        {"a prefix longer than its column", {{"account", {{"prefix", "a#########bc"}}}}, "Invalid input"},
        {"an increment of 0", {{"customerId", {{"increment", 0}}}}, "Invalid input"},
        {"a start beyond 32 bits", {{"account", {{"start", 4294967296LL}}}}, "Invalid input"},
        {"certificate 0", {{"tlsCertificate", 0}}, "Invalid input"},
        {"a user prefix with the placeholder twice", {{"userPrefix", "%c%c"}}, "Invalid input"},
        {"the answer sent back", {{"admin", true}}, "Unexpected input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = patch(reseller, c.body);
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body.substr(0, 300);
    }
    // Covers all the colour cases at once, and the next check covers the prefixes: neither column
    // has moved.
    EXPECT_EQ(column("RES_COLOR_PRIMARY_LIGHT", 2), "#010203");
    EXPECT_EQ(column("RES_CONTIDPREFIX", 2), "NULL");
}

TEST_P(ResellerSettingsApp, CustomersSeeTheirResellersBrandingOnTheirPages)
{
    Session reseller = logIn("reseller", "192.0.2.20");
    ASSERT_EQ(patch(reseller, {{"logoData", kPng}, {"customLogo", true},
                               {"colors", {{"primaryLight", "#335577"}, {"primaryDark", "#112233"}}}})
                  .status,
              204);
    // The reseller's save stored a PNG only, so there is exactly one name to pick.
    const std::string logo = files().at(0);
    Session customer = logIn("c200", "192.0.2.30");
    // No bus delivery is run between the save and this request: a customer's page has to show the
    // change without one.
    Reply page = get("/quintovale/?id=" + customer.id, customer.browser.headers());
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    const json data = pageData(page);
    EXPECT_EQ(data.value("logo", ""), logo);
    EXPECT_EQ(data["colors"], (json{{"light.primary", "#335577"}, {"dark.primary", "#112233"}}));

    // A colour that is no colour in the row (put there by hand) never
    // reaches a page: the customer falls back to what is above.
    exec("UPDATE RESELLERS SET RES_COLOR_PRIMARY_LIGHT='red;}*{' WHERE RES_CUSTOMERID=2");
    // The row was changed directly in the database, which sends no message, so this also shows
    // that the page reads the row afresh.
    Reply again = get("/quintovale/?id=" + customer.id, customer.browser.headers());
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body.find("red;"), std::string::npos);
    // The dark colour in the row is still valid, yet the page has no colours at all: one bad value
    // drops the reseller's whole set.
    EXPECT_FALSE(pageData(again).contains("colors")) << pageData(again).dump();
}

TEST_P(ResellerSettingsApp, ProposalsFollowTheNumberingSavedThroughTheSettings)
{
    Session reseller = logIn("reseller", "192.0.2.20");
    // Customer numbers run 500, 507, 514 and so on; account names run rs40, rs42, rs44.
    ASSERT_EQ(patch(reseller, {{"customerId", {{"start", 500}, {"increment", 7}}},
                               {"account", {{"prefix", "rs"}, {"start", 40}, {"increment", 2}}}})
                  .status,
              204);
    // Takes the first customer number, and the next statement takes the first account name, so
    // both proposals have to skip one step.
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(60, '500', 2, 100, 101, 3)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES "
         "(160, 'rs40', 3, 2, 1)");
    // Calls the settings object directly on the test's own connection; only the numbering itself
    // was saved over HTTP.
    Objects::ResellerSettings settings(*conn, 2, "en");
    EXPECT_EQ(settings.getCid(*conn), "507");
    EXPECT_EQ(settings.getNextAccountName(*conn, "en"), "rs42");
    // Asking for a name already moves the stored start from 40 to the free number 42, before any
    // contract uses it.
    EXPECT_EQ(column("RES_CONTIDSTART", 2), "42");
    // A contract saved under the proposed name moves the counter on; a
    // customer number used moves the customer start past it.
    settings.updateAccount(*conn, "rs42");
    // 42 was used, so the start moves on by the increment: 42 + 2 = 44.
    EXPECT_EQ(column("RES_CONTIDSTART", 2), "44");
    settings.updateCid(*conn, 507);
    // 507 + 7 = 514.
    EXPECT_EQ(column("RES_CUSTIDSTART", 2), "514");
    // The numbering of one reseller is not another's.
    EXPECT_EQ(Objects::ResellerSettings(*conn, 5, "en").getNextAccountName(*conn, "en"), "other0");
}

TEST_P(ResellerSettingsApp, ThePanelCertificateTravelsEncryptedAndAChoiceIsAnnounced)
{
    // Certificate 77 belongs to the administrator, and 78 below belongs to the other reseller.
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS) VALUES "
         "(77, 1, 1, 'panel.test', 1)");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS) VALUES "
         "(78, 5, 5, 'other.test', 1)");
    // The subscriber captures this counter by reference, so no delivery may run after the test
    // body has ended.
    std::atomic<int> announced{0};
    const UUID subscriber = UUIDv4();
    msgBus.connect(MessageBusTypes::PanelCertificateChanged, subscriber,
                   [&announced](const json&, QvMessageBus::status&) { ++announced; });
    Session admin = logIn("admin", "192.0.2.10");

    // The identifiers as the browser sees them.
    auto shown = [&](int id) {
        // Writes the identifier into the row by hand, reads it back through the settings as the
        // administrator's browser would get it, and clears the row again. Going around the
        // endpoint means that no message is sent and the count stays at 0.
        exec("UPDATE RESELLERS SET RES_TLSID=" + std::to_string(id) + " WHERE RES_CUSTOMERID=1");
        const json cert = settingsOf(admin)["tlsCertificate"];
        exec("UPDATE RESELLERS SET RES_TLSID=NULL WHERE RES_CUSTOMERID=1");
        EXPECT_EQ(cert.value("name", ""), id == 77 ? "panel.test" : "other.test") << cert.dump();
        return cert["id"];
    };
    const json own = shown(77);
    const json foreign = shown(78);
    ASSERT_TRUE(own.is_string()) << own.dump();
    // The browser gets a string that is not the plain number.
    EXPECT_NE(own, "77");

    // A save that does not touch the certificate. It comes before the choice so that a wrong
    // announcement for it would be counted below.
    ASSERT_EQ(patch(admin, {{"colors", {{"primaryLight", "#224466"}}}}).status, 204);
    // Another customer's certificate is not the panel's to choose.
    EXPECT_EQ(patch(admin, {{"tlsCertificate", foreign}}).status, 404);
    // The refused choice left the row unchanged.
    EXPECT_EQ(column("RES_TLSID", 1), "NULL");
    ASSERT_EQ(patch(admin, {{"tlsCertificate", own}}).status, 204);
    EXPECT_EQ(column("RES_TLSID", 1), "77");
    // The bus delivers in order: once the choice's message is here, one
    // of the colour change would be too.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Runs inside the wait, because the message may not have been queued at the first attempt.
        deliver();
        return announced.load() > 0;
    }));
    EXPECT_EQ(announced.load(), 1);
    // The same certificate has the same encrypted identifier on a later read in this session, so a
    // page can compare the two.
    EXPECT_EQ(settingsOf(admin)["tlsCertificate"]["id"], own);

    // Back to the configured certificate only while the panel can read it.
    Reply unreadable = patch(admin, {{"tlsCertificate", nullptr}});
    // The configured file does not exist yet, so the change is refused, and the error names the
    // path and the reason.
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_NE(unreadable.body.find("Can't read '" + dir.file("missing.pem") + "': No such file or directory"),
              std::string::npos)
        << unreadable.body;
    EXPECT_EQ(column("RES_TLSID", 1), "77");
    // The content is not a real certificate, yet the next save succeeds: this step only asks
    // whether the file can be read. The temporary stream closes the file before the request is
    // sent.
    std::ofstream(dir.file("missing.pem")) << "certificate\n";
    ASSERT_EQ(patch(admin, {{"tlsCertificate", nullptr}}).status, 204);
    EXPECT_EQ(column("RES_TLSID", 1), "NULL");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        deliver();
        return announced.load() > 1;
    }));
    // Going back to the configured certificate is announced as well, while the refused attempts
    // added nothing.
    EXPECT_EQ(announced.load(), 2);
}

// Parameterized tests run only once they are instantiated. This does so for the session backends,
// so every test above has to hold on each of them.
QV_SESSION_BACKENDS(ResellerSettingsApp);

} // namespace

} // namespace resellersettings_test
