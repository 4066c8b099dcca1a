// News feeds and one's own news over the REST API on SQLite and MariaDB,
// fetched from a feed server over HTTPS on loopback with a CA of the test:
// what an import stores, whom an item reaches in the customer tree, the
// display window and expiry, confirmations, and what every kind of bad
// answer leaves behind. The fetch runs on the real job queue and event
// loop (the shared one, which the REST server of the fixture runs while a
// request is exchanged, so every poll of a feed's state drives it); the
// refresh also from the panel's timers.

#include "RestFixture.h"

#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/News/News.h"
#include "server/Objects/News/Newsfeed.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace resttest;

namespace news_test {

// One feed server for the suite: /good serves the file feed.json of its
// directory as it is at that moment; the other paths each answer one way
// a feed server can go wrong.
const char* kFeedServer = R"PY(
import http.server, ssl, sys, time, os
cert, key, root = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        p = self.path
        if p == '/good':
            with open(os.path.join(root, 'feed.json'), 'rb') as f:
                out = f.read()
            self.reply(200, out)
        elif p == '/error':
            self.send_response(500, 'Broken')
            self.send_header('Content-Length', '4')
            self.end_headers()
            self.wfile.write(b'oops')
        elif p == '/slow':
            time.sleep(20)
            self.reply(200, b'[]')
        elif p == '/big':
            # No length: the body ends when the connection does.
            self.send_response(200)
            self.end_headers()
            chunk = b'[' * 65536
            try:
                for _ in range(1600):
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif p == '/file':
            self.send_response(302)
            self.send_header('Location', 'file:///etc/passwd')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif p == '/plain':
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/good' % self.server.server_address[1])
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif p == '/html':
            self.reply(200, b'<html><body>Maintenance</body></html>')
        elif p == '/deep':
            self.reply(200, b'[' * 5000 + b']' * 5000)
        elif p == '/huge':
            self.reply(200, b'[{"key": "huge", "prio": 1e400}]')
        else:
            self.reply(404, b'')
    def reply(self, status, out):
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

class FeedServer {
public:
    explicit FeedServer(const testsupport::TempDir& dir)
        : _peer({"/usr/bin/python3", "-c", kFeedServer, dir / "srv.pem", dir / "srv.key", dir.path()})
    {
    }
    std::string url(const std::string& path, const char* scheme = "https") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(_peer.port()) + path;
    }

private:
    testsupport::PeerProcess _peer;
};

// A time relative to now as a feed writes it.
std::string at(long seconds)
{
    Date d;
    if (seconds >= 0)
        d.addHMS(0, 0, static_cast<unsigned long>(seconds));
    else
        d.subtractHMS(0, 0, static_cast<unsigned long>(-seconds));
    return d.format(Date::FMT_RFC3339);
}

json entry(const std::string& key, const std::string& title, json filter, bool confirmable, bool inherit)
{
    return json{{"id", key},
                {"displayStart", at(-3600)},
                {"type", "news"},
                {"severity", "info"},
                {"confirmable", confirmable},
                {"inherit", inherit},
                {"userFilter", std::move(filter)},
                {"content", {{"*", {{"title", title}, {"text", "Line one\n\tLine two"}}}}}};
}

const json kEveryone = {{"admins", true}, {"serverAdmins", true}, {"endCustomers", true}, {"resellers", true}};

class RestNews : public RestApi {
protected:
    static void SetUpTestSuite()
    {
        const std::string d = pki.path();
        const std::string made = testsupport::makeLoopbackPki(d, "News Test CA");
        ASSERT_EQ(made, "");
        std::ofstream(pki / "feed.json") << "[]";
        feeds = new FeedServer(pki);
    }
    static void TearDownTestSuite()
    {
        delete feeds;
        feeds = nullptr;
    }

    void SetUp() override
    {
        RestApi::SetUp();
        for (auto [customer, right] : std::initializer_list<std::pair<int, Permissions::Pair>>{
                 {2, Rights::PANEL_SETTINGS}, {2, Rights::PANEL_LOGIN}, {3, Rights::PANEL_LOGIN}})
            grant(customer, right);
        exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 1, 1)");
        cURLpp::init(&server->loop, 3);
        queue = std::make_unique<QvServerJobQueue>(&server->loop, 1, 1, 2);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        // The routes as the panel installs them, with the job queue the
        // fetch-now route hands its feed to.
        router = std::make_unique<HttpRouter>(nullptr);
        RestApi1::addRoutes(*router, *qvcpRouter, queue.get(), nullptr);
        QvDefaults::_defaults["news.caFile"] = pki / "ca.pem";
        // Short enough for the slow feed's case, long enough that a good
        // fetch on a busy machine is not taken for one.
        Objects::Newsfeed::fetchTimeoutSeconds = 5;
        writeFeed(json::array());
    }
    void TearDown() override
    {
        timers.clear();
        // A set-up that failed before the queue ran has no fetch to wait for.
        if (queue) {
            EXPECT_TRUE(testsupport::waitUntil(
                [this] {
                    get(kAdminKey, "/newsfeed");
                    return !Objects::Newsfeed::fetchRunning();
                },
                30));
        }
        queue.reset();
        Objects::Newsfeed::dropHttpClient();
        cURLpp::cleanup();
        Objects::Newsfeed::fetchTimeoutSeconds = 30;
        Objects::Newsfeed::plainHttpToLoopback = false;
        QvDefaults::_defaults.clear();
        RestApi::TearDown();
    }

    static void writeFeed(const json& doc)
    {
        const std::string tmp = pki / "feed.json.new";
        std::ofstream(tmp) << doc.dump();
        std::rename(tmp.c_str(), (pki / "feed.json").c_str());
    }

    json feed(const std::string& key, const std::string& name)
    {
        Reply r = get(key, "/newsfeed/" + name);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.doc.value("data", json::object());
    }

    // Fetches now and waits for the cycle to record the outcome: true when
    // the fetch succeeded.
    bool refresh(const std::string& key, const std::string& name)
    {
        Reply r = confirmLike(key, "/newsfeed/" + name + "/refresh");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.doc, json({{"success", true}}));
        // The cycle runs from the answer on until its list is empty; each
        // exchange runs the loop the fetch needs.
        bool done = testsupport::waitUntil(
            [&] {
                feed(key, name);
                return !Objects::Newsfeed::fetchRunning();
            },
            30);
        EXPECT_TRUE(done) << name << "\n" << logged();
        return feed(key, name).contains("lastUpdate");
    }

    void addFeed(const std::string& key, const std::string& name, const std::string& url, bool enabled = true)
    {
        Reply r = call(key, "POST", "/newsfeed", json{{"name", name}, {"url", url}, {"enabled", enabled}});
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(r.doc, json({{"success", true}}));
    }

    // A PATCH that sends no body.
    Reply confirmLike(const std::string& key, const std::string& path)
    {
        return call(key, "PATCH", path, std::nullopt, {"Content-Length: 0"});
    }

    // The titles of the caller's news, by title, with their views.
    std::map<std::string, json> news(const std::string& key)
    {
        Reply r = get(key, "/news");
        EXPECT_EQ(r.status, 200) << r.body;
        std::map<std::string, json> out;
        for (const json& item : r.doc.value("data", json::array()))
            out[item.value("title", "")] = item;
        return out;
    }

    // What the fetch logged, for a failure's message.
    std::string logged() const
    {
        std::string out;
        for (const auto& l : capture.got)
            out += std::to_string(l.first) + " " + l.second.substr(0, 300) + "\n";
        return out;
    }

    static inline testsupport::TempDir pki{"qvnews"};
    testsupport::CaptureChannel capture{Log::DEBUG};
    static inline FeedServer* feeds = nullptr;
    std::unique_ptr<QvServerJobQueue> queue;
    std::vector<std::unique_ptr<EventWatcher>> timers;
};

TEST_P(RestNews, FeedsAreTheCallersCustomersAndCheckedOnTheWay)
{
    addFeed(kResellerKey, "Reseller-news", feeds->url("/good"));
    // A new feed needs its name, one the customer's feeds do not have yet,
    // and an address a fetch would ask; the provider's feed of that name is
    // another customer's.
    struct New {
        const char* what;
        json body;
        const char* key;
    } refused[] = {
        {"no name", json::object(), "name"},
        {"no name, again", json{{"url", feeds->url("/good")}}, "name"},
        {"a name in use", json{{"name", "Reseller-news"}, {"url", feeds->url("/good")}}, "name"},
        {"plain HTTP", json{{"name", "Plain"}, {"url", "http://example.org/news.json"}}, "url"},
    };
    for (const New& c : refused) {
        Reply r = call(kResellerKey, "POST", "/newsfeed", c.body);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_TRUE(r.doc.value("detail", json::object()).contains(c.key)) << c.what << ": " << r.body;
    }
    addFeed(kResellerKey, "Quintovale", feeds->url("/good"));
    addFeed(kResellerKey, "Second", feeds->url("/good"));
    for (const char* name : {"Quintovale", "Second"})
        EXPECT_EQ(call(kResellerKey, "DELETE", std::string("/newsfeed/") + name).status, 200) << name;
    Reply list = get(kResellerKey, "/newsfeed");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.doc["data"].size(), 1u) << list.body;
    EXPECT_EQ(list.doc["data"][0], json({{"name", "Reseller-news"}, {"url", feeds->url("/good")}, {"enabled", true},
                                         {"refreshInterval", 900}}));
    // The provider's own list has its initial feed, not the reseller's.
    Reply mine = get(kAdminKey, "/newsfeed");
    ASSERT_EQ(mine.doc["data"].size(), 1u) << mine.body;
    EXPECT_EQ(mine.doc["data"][0]["name"], "Quintovale");
    EXPECT_EQ(get(kAdminKey, "/newsfeed/Reseller-news").status, 404);
    // Without the right to manage feeds.
    EXPECT_EQ(get(kC200Key, "/newsfeed").status, 401);

    struct Case {
        const char* what;
        json body;
        const char* key;
    } cases[] = {
        {"an interval below the timer's", {{"refreshInterval", 899}}, "refreshInterval"},
        {"an interval beyond the column", {{"refreshInterval", 4294967296ull}}, "refreshInterval"},
        {"an interval as text", {{"refreshInterval", "900"}}, "refreshInterval"},
        {"an FTP address", {{"url", "ftp://127.0.0.1/feed"}}, "url"},
        {"a query right after the host", {{"url", "https://example.org?x=1"}}, "url"},
        {"a port beyond 65535", {{"url", "https://example.org:65536/"}}, "url"},
        {"plain HTTP, which no fetch asks", {{"url", "http://example.org/news.json"}}, "url"},
        {"plain HTTP to loopback while not allowed", {{"url", feeds->url("/good", "http")}}, "url"},
        {"CR LF in the path", {{"url", "https://example.org/a\r\nHost: evil.example"}}, "url"},
        {"a NUL in the path", {{"url", std::string("https://example.org/a") + '\0' + "b"}}, "url"},
        {"a name with a line break", {{"name", "two\nlines"}}, "name"},
        {"the name of another feed", {{"name", "Second"}}, "name"},
        {"a key without a rule", {{"id", 1}}, "id"},
    };
    addFeed(kResellerKey, "Second", feeds->url("/good"));
    for (const Case& c : cases) {
        Reply r = call(kResellerKey, "PATCH", "/newsfeed/Reseller-news", c.body);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.key), std::string::npos) << c.what << ": " << r.body;
    }
    Reply changed = call(kResellerKey, "PATCH", "/newsfeed/Reseller-news",
                         json{{"refreshInterval", 3600}, {"url", "https://example.org:65535/news.json"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(feed(kResellerKey, "Reseller-news")["refreshInterval"], 3600);

    EXPECT_EQ(call(kResellerKey, "DELETE", "/newsfeed/Reseller-news").status, 200);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/newsfeed/Reseller-news").status, 404);
}

TEST_P(RestNews, AResellersNewsReachItsCustomersOnlyAndAreConfirmedOncePerUser)
{
    writeFeed(json::array({entry("n1", "Maintenance tonight", kEveryone, true, false),
                           entry("n2", "For the end customers", {{"endCustomers", true}}, false, false),
                           entry("n3", "Nobody's", json::object(), true, false)}));
    addFeed(kResellerKey, "R100-news", feeds->url("/good"));
    ASSERT_TRUE(refresh(kResellerKey, "R100-news"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWS"), 3u);

    // C200 lies below R100, C400 beside it. C200's main user manages users
    // (an "admin"); its staff user holds none of the group rights.
    std::map<std::string, json> c200 = news(kC200Key);
    EXPECT_EQ(c200.size(), 1u);
    ASSERT_TRUE(c200.count("Maintenance tonight"));
    const json item = c200["Maintenance tonight"];
    EXPECT_EQ(item["text"], "Line one\n\tLine two");
    Date started;
    started.subtractHMS(1, 0, 0);
    EXPECT_EQ(item["ts"], started.format("%Y-%m-%d"));
    for (const char* hidden : {"displayStart", "userFilter", "inherit", "content"})
        EXPECT_FALSE(item.contains(hidden)) << hidden;
    ASSERT_TRUE(item["id"].is_string()) << item;
    const std::string id = item["id"];

    std::map<std::string, json> staff = news(kStaffKey);
    EXPECT_EQ(staff.size(), 2u);
    EXPECT_TRUE(staff.count("For the end customers"));
    EXPECT_TRUE(news(kC400Key).empty());

    EXPECT_EQ(confirmLike(kC200Key, "/news/" + id).status, 204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWSCONFIRMATION WHERE NCF_USERID=4"), 1u);
    EXPECT_TRUE(news(kC200Key).empty());
    EXPECT_EQ(news(kStaffKey).size(), 2u) << "another user's confirmation";
    Reply again = confirmLike(kC200Key, "/news/" + id);
    EXPECT_EQ(again.status, 503);
    EXPECT_NE(again.body.find("News item already confirmed"), std::string::npos) << again.body << again.detail();
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWSCONFIRMATION"), 1u);

    const std::string notConfirmable = staff["For the end customers"]["id"];
    Reply refused = confirmLike(kStaffKey, "/news/" + notConfirmable);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("News item not confirmable"), std::string::npos) << refused.body;
    EXPECT_EQ(confirmLike(kStaffKey, "/news/notanid").status, 404);
    // The item's number under C400's own id key names nothing C400 sees.
    {
        auto s = conn->prepare("SELECT N_ID FROM NEWS WHERE N_KEY='n1'");
        s->execute();
        const uint32_t n = s->fetchRow()->uint32("N_ID");
        s.reset();
        const std::string salt = text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=5");
        struct Ids : UserInfo {
            explicit Ids(const std::string& s) { _cryptosalt = s; }
        };
        const std::string foreign = Ids(salt.empty() ? UserInfo::fallbackSalt(*conn) : salt).encryptId(n);
        EXPECT_EQ(confirmLike(kC400Key, "/news/" + foreign).status, 404);
    }

    // A disabled feed's news are neither shown nor confirmable; deleting the
    // feed takes its news, contents and confirmations along.
    EXPECT_EQ(call(kResellerKey, "PATCH", "/newsfeed/R100-news", json{{"enabled", false}}).status, 204);
    EXPECT_TRUE(news(kStaffKey).empty());
    EXPECT_EQ(confirmLike(kStaffKey, "/news/" + staff["Maintenance tonight"]["id"].get<std::string>()).status, 404);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/newsfeed/R100-news").status, 200);
    for (const char* table : {"NEWS", "NEWSCONTENT", "NEWSCONFIRMATION"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0u) << table;
}

TEST_P(RestNews, InheritedItemsReachTheWholeTreeOthersTheDirectCustomers)
{
    writeFeed(json::array({entry("direct", "Direct only", kEveryone, false, false),
                           entry("tree", "Whole tree", kEveryone, false, true)}));
    ASSERT_EQ(call(kAdminKey, "PATCH", "/newsfeed/Quintovale", json{{"url", feeds->url("/good")}}).status, 204);
    ASSERT_TRUE(refresh(kAdminKey, "Quintovale"));
    // R100 and C400 are the provider's own customers; C200 is R100's.
    for (const std::string& key : {kResellerKey, kC400Key}) {
        std::map<std::string, json> got = news(key);
        EXPECT_TRUE(got.count("Direct only") && got.count("Whole tree")) << key;
    }
    std::map<std::string, json> deep = news(kC200Key);
    EXPECT_EQ(deep.size(), 1u);
    EXPECT_TRUE(deep.count("Whole tree"));
}

TEST_P(RestNews, TheWindowDecidesTheListAndExpiredItemsGo)
{
    json later = entry("later", "Not yet", kEveryone, false, false);
    later["displayStart"] = at(3600);
    json ended = entry("ended", "Over", kEveryone, false, false);
    ended["displayEnd"] = at(-60);
    ended["expire"] = nullptr;
    json gone = entry("gone", "Expired", kEveryone, false, false);
    gone["expire"] = at(-60);
    json german = entry("german", "Fallback", kEveryone, false, false);
    german["content"]["de"] = {{"title", "Auf Deutsch"}, {"text", "Text"}};
    writeFeed(json::array({later, ended, gone, german}));
    addFeed(kResellerKey, "Window", feeds->url("/good"));
    ASSERT_TRUE(refresh(kResellerKey, "Window"));
    // The cycle's end removed the expired item with its content.
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWS WHERE N_KEY='gone'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWSCONTENT"), 4u);
    // An end without an expiry of its own keeps the item four weeks more.
    {
        auto s = conn->prepare("SELECT N_END, N_EXPIRE FROM NEWS WHERE N_KEY='ended'");
        s->execute();
        DB::Row* row = s->fetchRow();
        ASSERT_TRUE(row);
        EXPECT_EQ((Date(row->datetime("N_EXPIRE")) - Date(row->datetime("N_END"))).toSeconds(), 28L * 86400);
    }
    std::map<std::string, json> english = news(kC200Key);
    EXPECT_EQ(english.size(), 1u);
    EXPECT_TRUE(english.count("Fallback"));

    // A second import of a key updates its rows.
    german["content"]["*"]["title"] = "Fallback, changed";
    writeFeed(json::array({german}));
    ASSERT_TRUE(refresh(kResellerKey, "Window"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM NEWS WHERE N_KEY='german'"), 1u);
    EXPECT_EQ(text("SELECT NC_TITLE FROM NEWSCONTENT WHERE NC_LANGUAGE='*' AND NC_NEWSID=(SELECT N_ID FROM NEWS "
                   "WHERE N_KEY='german')"),
              "Fallback, changed");
}

TEST_P(RestNews, AFailedFetchRecordsWhyAndChangesNoNews)
{
    writeFeed(json::array({entry("kept", "Kept", kEveryone, false, false)}));
    addFeed(kResellerKey, "Shaky", feeds->url("/good"));
    ASSERT_TRUE(refresh(kResellerKey, "Shaky"));
    json invalid = json::array({entry("first", "First", kEveryone, false, false), entry("second", "Second", kEveryone,
                                                                                         false, false)});
    invalid[1].erase("type");

    struct Case {
        const char* what;
        std::string url;
        std::string says; // the stored text, or its beginning when it ends in "*"
    } cases[] = {
        {"an error status", feeds->url("/error"), "500: Broken"},
        {"no answer within the time limit", feeds->url("/slow"), "Fetch failed: *"},
        {"an answer of 100 MB", feeds->url("/big"), "Answer larger than 1048576 bytes"},
        {"a redirect to a local file", feeds->url("/file"), "302: Found"},
        {"a redirect to plain HTTP", feeds->url("/plain"), "302: Found"},
        {"an HTML page", feeds->url("/html"), "Failed to parse Newsfeed JSON: *"},
        {"nesting beyond any news entry", feeds->url("/deep"), "Failed to parse Newsfeed JSON: *"},
        {"a number beyond a double", feeds->url("/huge"), "Failed to parse Newsfeed JSON: *"},
        {"an entry that is no news item", feeds->url("/good"), "Invalid JSON received"},
        {"an unknown host", "https://news.invalid/feed.json", "Fetch failed: *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFeed(std::string(c.what) == "an entry that is no news item"
                      ? invalid
                      : json::array({entry("kept", "Kept", kEveryone, false, false)}));
        ASSERT_EQ(call(kResellerKey, "PATCH", "/newsfeed/Shaky", json{{"url", c.url}}).status, 204);
        EXPECT_FALSE(refresh(kResellerKey, "Shaky"));
        const json state = feed(kResellerKey, "Shaky");
        EXPECT_FALSE(state.contains("lastUpdate")) << state;
        EXPECT_TRUE(state.contains("lastError")) << state;
        const std::string msg = state.value("lastErrorMsg", "");
        EXPECT_LE(msg.size(), 255u);
        if (c.says.back() == '*') {
            EXPECT_EQ(msg.rfind(c.says.substr(0, c.says.size() - 1), 0), 0u) << msg;
            // The reason itself follows, not only the kind of failure.
            EXPECT_GT(msg.size(), c.says.size() + 2) << msg;
        }
        else
            EXPECT_EQ(msg, c.says);
        EXPECT_EQ(count("SELECT COUNT(*) FROM NEWS"), 1u);
        EXPECT_EQ(text("SELECT N_KEY FROM NEWS"), "kept");
        // Back to a good state, so that the next case's outcome is its own.
        writeFeed(json::array({entry("kept", "Kept", kEveryone, false, false)}));
        ASSERT_EQ(call(kResellerKey, "PATCH", "/newsfeed/Shaky", json{{"url", feeds->url("/good")}}).status, 204);
        EXPECT_TRUE(refresh(kResellerKey, "Shaky"));
        EXPECT_FALSE(feed(kResellerKey, "Shaky").contains("lastError"));
    }
}

TEST_P(RestNews, ThePanelsTimersRefreshTheEnabledFeedsThatAreDue)
{
    writeFeed(json::array({entry("timed", "From the timer", kEveryone, false, false)}));
    addFeed(kResellerKey, "On", feeds->url("/good"));
    addFeed(kResellerKey, "Off", feeds->url("/good"), false);
    QvDefaults::_defaults["news.firstRefresh"] = "1";
    QvDefaults::_defaults["news.refreshInterval"] = "2";
    Objects::Newsfeed::armTimers(server->loop, *queue, timers);
        ASSERT_TRUE(testsupport::waitUntil([&] { return feed(kResellerKey, "On").contains("lastUpdate"); }, 30));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            feed(kResellerKey, "On");
            return !Objects::Newsfeed::fetchRunning();
        },
        30));
    const std::string first = feed(kResellerKey, "On")["lastUpdate"];
    EXPECT_TRUE(news(kC200Key).count("From the timer"));
    // Not due again within its interval of 900 seconds, however often the
    // timer runs; a disabled feed takes no part.
    EXPECT_FALSE(testsupport::waitUntil([&] { return feed(kResellerKey, "On")["lastUpdate"] != first; }, 3));
    const json off = feed(kResellerKey, "Off");
    EXPECT_FALSE(off.contains("lastUpdate") || off.contains("lastError")) << off;
    // The initial feed has no address until the installation names one:
    // nothing is fetched for it.
    EXPECT_FALSE(feed(kAdminKey, "Quintovale").contains("lastError"));
}

TEST_P(RestNews, FeedEntriesAreHeldToTheNewsRules)
{
    const json good = entry("k", "Title", kEveryone, true, false);
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* key; // where the refusal is recorded; null: accepted
        const char* text;
    } cases[] = {
        {"a key of 50 printable characters", [](json& e) { e["id"] = std::string(50, '~'); }, nullptr, ""},
        {"a key of 51", [](json& e) { e["id"] = std::string(51, 'a'); }, "id", "Invalid input"},
        {"a key with a line break", [](json& e) { e["id"] = "a\nb"; }, "id", "Invalid input"},
        {"a key beyond ASCII", [](json& e) { e["id"] = "\xc3\xa4"; }, "id", "Invalid input"},
        {"no type", [](json& e) { e.erase("type"); }, "type", "Missing input"},
        {"an unknown severity", [](json& e) { e["severity"] = "fatal"; }, "severity", "Invalid input"},
        {"a date that is no date", [](json& e) { e["displayStart"] = "yesterday"; }, "displayStart", "Invalid input"},
        {"a flag as text", [](json& e) { e["confirmable"] = "yes"; }, "confirmable", "Invalid input"},
        {"a key without a rule", [](json& e) { e["colour"] = "red"; }, "colour", "Unexpected input"},
        {"no content", [](json& e) { e.erase("content"); }, "content", "Missing input"},
    };
    for (const Case& c : cases) {
        json e = good;
        c.change(e);
        try {
            Objects::News item(e, "en");
            EXPECT_EQ(c.key, nullptr) << c.what << " was accepted";
        } catch (const basic_Object::InputException& x) {
            ASSERT_NE(c.key, nullptr) << c.what << ": " << x.errors;
            EXPECT_EQ(x.errors.value(c.key, json()), c.text) << c.what << ": " << x.errors;
        }
    }
    // A title with a line break fails its content; a content under a
    // three-letter key is no language.
    json titled = good;
    titled["content"]["*"]["title"] = "two\nlines";
    EXPECT_THROW(Objects::News(titled, "en"), basic_Object::InputException);
    json badLanguage = good;
    badLanguage["content"] = {{"deu", {{"title", "T"}, {"text", "x"}}}};
    Objects::News noLanguage(badLanguage, "en");
    EXPECT_EQ(noLanguage.errors.value("content", ""),
              "Empty content submitted or content not parsable (see other errors)");
    // Administrators and resellers: stored as the bits 1 and 8.
    json filtered = good;
    filtered["userFilter"] = {{"admins", true}, {"resellers", true}};
    EXPECT_EQ(Objects::News(filtered, "en").userFilterBits(), 9u);
}

QV_SESSION_BACKENDS(RestNews);

} // namespace news_test
