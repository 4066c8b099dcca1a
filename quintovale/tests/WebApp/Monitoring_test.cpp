// /metrics as a scraper reads it with a read-only API key, checked by
// Prometheus' own promtool, and the password words of /app/passwords from
// dictionaries named by the translation catalogues, Debian's word list
// among them.

#include "AppFixture.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/Util/I18n.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace monitoring_test {

namespace {

using apptest::Reply;
using nlohmann::json;

const std::string kKey = "metricsmetricsmetricsmetrics0001";

class Monitoring : public apptest::AppRoutes {
protected:
    void SetUp() override
    {
        AppRoutes::SetUp();
        Objects::Server::clearRegistry();
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        AppRoutes::TearDown();
    }
    Reply scrape(const std::string& key)
    {
        std::vector<std::string> h;
        if (!key.empty())
            h.push_back("Authorization: Bearer " + key);
        return call("GET", "/metrics", "", h);
    }
    // promtool's verdict on a scrape: its exit status and what it said.
    static testsupport::RunResult promtool(const std::string& body)
    {
        return testsupport::run({"promtool", "check", "metrics"}, body);
    }
    void addServer(uint32_t id, const std::string& hostId, const std::string& columns, const std::string& values)
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID" + columns + ") VALUES (" + std::to_string(id) +
             ", '" + hostId + "', 1" + values + ")");
    }
    void grantServer(uint32_t customer, uint32_t server)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
             "CP_NEG) VALUES (" + std::to_string(customer) + ", 3, 3, 2, " + std::to_string(server) + ", 0)");
    }
    void grant(uint32_t customer, Permissions::Pair right)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 0)");
    }
};

TEST_P(Monitoring, MetricsFollowTheKeyAndItsRights)
{
    // The key of c200 (customer 3), which holds the API right.
    struct Case {
        const char* what;
        uint32_t crud;
        int status;
        std::string text; // the body of a 200, else the refusal
    } cases[] = {
        {"read only, neither version nor server right", 2, 200, ""},
        {"read and update", 6, 401, "API key has too much permissions"},
        {"read and create", 3, 401, "API key has too much permissions"},
        {"read and delete", 10, 401, "API key has too much permissions"},
        {"no read right", 0, 401, "Not authorised for this operation"},
        {"update only", 4, 401, "Not authorised for this operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM APIKEYS");
        addKey(4, kKey, c.crud);
        Reply r = scrape(kKey);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.text);
            EXPECT_EQ(r.headers["content-type"].substr(0, 10), "text/plain");
        } else {
            EXPECT_EQ(detail(r), c.text) << r.body;
        }
    }
    EXPECT_EQ(scrape("").status, 401);
    EXPECT_EQ(detail(scrape("")), "Missing 'Authorization' header") << scrape("").body;
    EXPECT_EQ(scrape("wrongwrongwrongwrongwrongwrong01").status, 401);
}

TEST_P(Monitoring, ServersTheCallerMaySeeInHostIdOrder)
{
    addKey(4, kKey, 2);
    grant(3, Rights::PANEL_ADMIN);
    Reply version = scrape(kKey);
    ASSERT_EQ(version.status, 200) << version.body;
    EXPECT_EQ(version.body, "# HELP quintovale_version_info Release and build of the panel.\n"
                            "# TYPE quintovale_version_info gauge\n"
                            "quintovale_version_info{version=\"3.3.0\",build=\"17991\"} 1\n");
    EXPECT_EQ(promtool(version.body).status, 0) << promtool(version.body).out;

    // Database ids and host ids in opposite orders; one server of another
    // customer; one whose agent reported texts that would break the format.
    addServer(2, "zz-last", ", SRV_DISTNAME, SRV_DISTVERSION, SRV_QVVERSION, SRV_QVVERSION_EXTRA",
              ", 'Debian', '12', '3.3.0', 'rc1'");
    addServer(3, "aa-first", "", "");
    addServer(4, "mm-middle", ", SRV_QVVERSION", ", '3.2.9'");
    {
        auto st = conn->prepare("UPDATE SERVERS SET SRV_DISTNAME=:1 WHERE SRV_ID=4");
        st->bindString("Ubu\"ntu\\} 1\nfake_metric{a=\"b");
        st->execute();
    }
    addServer(5, "foreign", "", "");
    grant(3, Rights::SERVER_USE);
    for (uint32_t s : {2u, 3u, 4u})
        grantServer(3, s);
    grantServer(5, 5);
    {
        DB::Connection db = DbPool::getConnection();
        auto up = Objects::Server::get(db, 2, "en");
        std::lock_guard<std::mutex> lock(up->mutex);
        up->clientConnected = true;
    }
    Reply r = scrape(kKey);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "# HELP quintovale_version_info Release and build of the panel.\n"
                      "# TYPE quintovale_version_info gauge\n"
                      "quintovale_version_info{version=\"3.3.0\",build=\"17991\"} 1\n"
                      "# HELP server_up Whether the agent of a managed server is connected.\n"
                      "# TYPE server_up gauge\n"
                      "server_up{id=\"aa-first\"} 0\n"
                      "server_up{id=\"mm-middle\",dist_name=\"Ubu\\\"ntu\\\\} 1\\nfake_metric{a=\\\"b\",qv_version=\"3.2.9\"} 0\n"
                      "server_up{id=\"zz-last\",dist_name=\"Debian\",dist_version=\"12\",qv_version=\"3.3.0-rc1\"} 1\n");
    auto check = promtool(r.body);
    EXPECT_EQ(check.status, 0) << check.out << r.body;

    // Without the version right only the servers; a sub-user without any
    // server right of its own sees none, though its customer holds them.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=1 AND CP_PERMISSIONID=8");
    exec("DELETE FROM APIKEYS");
    addKey(4, kKey, 2);
    const std::string staffKey = "staffstaffstaffstaffstaffstaff02";
    addKey(5, staffKey, 2);
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 1, 2)");
    Reply servers = scrape(kKey);
    ASSERT_EQ(servers.status, 200);
    EXPECT_EQ(servers.body.rfind("# HELP server_up", 0), 0u) << servers.body;
    EXPECT_EQ(servers.body.find("foreign"), std::string::npos);
    Reply staff = scrape(staffKey);
    ASSERT_EQ(staff.status, 200) << staff.body;
    EXPECT_EQ(staff.body.find("server_up{"), std::string::npos) << staff.body;
    // Given the right on one server, the sub-user sees that one.
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) VALUES "
         "(5, 3, 3, 2, 3)");
    Reply one = scrape(staffKey);
    EXPECT_NE(one.body.find("server_up{id=\"aa-first\"} 0\n"), std::string::npos) << one.body;
    EXPECT_EQ(one.body.find("zz-last"), std::string::npos) << one.body;
}

class Passwords : public apptest::AppRoutes {
protected:
    void SetUp() override
    {
        AppRoutes::SetUp();
        addKey(4, kKey, 2);
        // The catalogues name the dictionaries: German first, then English.
        catalogue("de", dir.file("de-missing.txt") + " ; " + dir.file("de.txt"));
        catalogue("en", dir.file("en.txt") + ";;" + kDebianWords);
        I18n::bindTextDomain("quintovale", dir.file("locale"));
        I18n::addLanguage("de");
        I18n::addLanguage("en");
    }
    void TearDown() override
    {
        I18n::bindTextDomain("quintovale", "");
        AppRoutes::TearDown();
    }
    void catalogue(const std::string& language, const std::string& list)
    {
        const std::string d = dir.file("locale/" + language + "/LC_MESSAGES");
        ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", d}).status, 0);
        const std::string po = dir.file(language + ".po");
        std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          << "msgid \"_DICT_\"\nmsgstr \"" << list << "\"\n";
        auto r = testsupport::run({"/usr/bin/msgfmt", "-o", d + "/quintovale.mo", po});
        ASSERT_EQ(r.status, 0) << r.out;
        // Between requests nobody holds a translated text.
        I18nCache::clearCache();
    }
    void language(const char* code) { exec(std::string("UPDATE USERS SET U_LANGUAGE='") + code + "' WHERE U_ID=4"); }
    void write(const std::string& name, const std::string& content)
    {
        std::ofstream(dir.file(name), std::ios::binary) << content;
    }
    Reply words(const std::string& query = "")
    {
        return call("GET", "/app/passwords" + query, "", {"Authorization: Bearer " + kKey});
    }
    // Every word of an answer, after checking its shape.
    std::vector<std::string> list(const Reply& r)
    {
        std::vector<std::string> out;
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200)
            return out;
        EXPECT_EQ(r.body.substr(0, 9), "{\"data\":[") << r.body;
        EXPECT_EQ(r.doc["success"], true);
        EXPECT_EQ(r.doc["data"].size(), 10u) << r.body;
        for (const auto& w : r.doc["data"])
            out.push_back(w.get<std::string>());
        return out;
    }
    static bool ascii(const std::string& w)
    {
        for (unsigned char c : w)
            if (c >= 0x80)
                return false;
        return true;
    }

    static inline const std::string kDebianWords = "/usr/share/dict/american-english";
};

TEST_P(Passwords, DictionaryOfTheSessionLanguageThenEnglish)
{
    std::string de = "ERSTESWORT\n", en = "FIRSTWORD\n";
    for (int i = 0; i < 40; ++i) {
        de += "de-" + std::to_string(i) + "\n";
        en += "en-" + std::to_string(i) + "\n";
    }
    write("de.txt", de);
    write("en.txt", en);
    language("de");
    // The second German path: the first one does not exist.
    for (int round = 0; round < 20; ++round)
        for (const auto& w : list(words()))
            ASSERT_EQ(w.substr(0, 3), "de-") << w;
    // Without German dictionaries the first English one answers; its first
    // line is never chosen.
    ::unlink(dir.file("de.txt").c_str());
    for (int round = 0; round < 20; ++round)
        for (const auto& w : list(words()))
            ASSERT_EQ(w.substr(0, 3), "en-") << w;
}

TEST_P(Passwords, DebianWordListAndTheAsciiFilter)
{
    language("en");
    std::set<std::string> known;
    {
        std::ifstream in(kDebianWords);
        ASSERT_TRUE(in) << "package wamerican";
        std::string w;
        while (std::getline(in, w))
            known.insert(w);
    }
    ASSERT_TRUE(std::any_of(known.begin(), known.end(), [](const std::string& w) { return !ascii(w); }))
        << "the list holds words such as 'café'";
    for (int round = 0; round < 30; ++round)
        for (const auto& w : list(words("?asciiOnly=true"))) {
            EXPECT_TRUE(ascii(w)) << w;
            EXPECT_TRUE(known.count(w)) << w;
        }

    // A list of umlaut words only: the filter finds nothing and, with no
    // further dictionary named, the request ends; any other value than
    // "true" leaves the filter off.
    catalogue("en", dir.file("en.txt"));
    std::string umlauts = "erstes\n";
    for (int i = 0; i < 30; ++i)
        umlauts += "w\xc3\xb6rter" + std::to_string(i) + "\n";
    write("en.txt", umlauts);
    Reply none = words("?asciiOnly=true");
    EXPECT_EQ(none.status, 404) << none.body;
    EXPECT_EQ(detail(none), "No dictionary found");
    for (const char* value : {"1", "TRUE", "yes", ""}) {
        SCOPED_TRACE(value);
        for (const auto& w : list(words(std::string("?asciiOnly=") + value)))
            EXPECT_EQ(w.substr(0, 3), "w\xc3\xb6") << w;
    }
}

TEST_P(Passwords, DictionariesThatCannotYieldEnd)
{
    language("en");
    // The Debian list is the last resort of the English catalogue: hide it
    // by naming only the test's own files.
    catalogue("en", dir.file("en.txt"));
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"one line", "onlyword\n"},
        {"empty", ""},
        {"no line feed at all", "word-without-end"},
        {"two lines, the last one unterminated", "first\nsecond"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("en.txt", c.content);
        Reply r = words();
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(detail(r), "No dictionary found");
    }
    // Two lines: only the second can be drawn, ten times.
    write("en.txt", "first\nsecond\n");
    EXPECT_EQ(list(words()), std::vector<std::string>(10, "second"));
    // A line that is no UTF-8 is no ASCII word: drawn again, never a 500.
    write("en.txt", "first\n\xff\xfe\nplain\n");
    for (int round = 0; round < 10; ++round)
        EXPECT_EQ(list(words("?asciiOnly=true")), std::vector<std::string>(10, "plain"));
    // No file at all.
    ::unlink(dir.file("en.txt").c_str());
    EXPECT_EQ(words().status, 404);
}

TEST_P(Passwords, NeedsTheReadRight)
{
    exec("UPDATE APIKEYS SET AK_CRUD=1");
    Reply r = words();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(detail(r), "Not authorised to read objects");
    EXPECT_EQ(call("GET", "/app/passwords").status, 401);
}

QV_SESSION_BACKENDS(Monitoring);
QV_SESSION_BACKENDS(Passwords);

} // namespace

} // namespace monitoring_test
