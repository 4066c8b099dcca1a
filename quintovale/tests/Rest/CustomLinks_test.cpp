// Custom menu sections and links over the REST API with API keys on SQLite
// and MariaDB, the menu that signs their addresses for a browser session,
// and the check through which a framed page learns that session's user:
// the session id never leaves the panel, a token names its session only
// while it is fresh and signed with its own link's password, and a
// reseller's sections reach its own customers and nobody else's.

#include "RestFixture.h"

#include "server/Objects/News/CustomLink.h"
#include "server/Objects/News/CustomSection.h"
#include "server/Objects/News/Notification.h"
#include "server/WebApp/Endpoints.h"

#include "libtessel/Util/StringUtil.h"

#include <openssl/evp.h>

#include <cctype>
#include <ctime>
#include <list>
#include <map>
#include <tuple>
#include <vector>

namespace customlinks_test {

using namespace resttest;

namespace {

// The parameters of a signed address, and what comes before them.
struct Signed {
    std::string base;
    std::map<std::string, std::string> params;
    std::string fragment;
};

Signed parseSigned(const std::string& url)
{
    Signed out;
    const size_t hash = url.find('#');
    const std::string head = url.substr(0, hash);
    if (hash != std::string::npos)
        out.fragment = url.substr(hash);
    const size_t sid = head.find("sid=");
    out.base = head.substr(0, sid);
    std::string rest = head.substr(sid);
    size_t at = 0;
    while (at < rest.size()) {
        size_t amp = rest.find('&', at);
        if (amp == std::string::npos)
            amp = rest.size();
        const std::string pair = rest.substr(at, amp - at);
        const size_t eq = pair.find('=');
        out.params[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = amp + 1;
    }
    return out;
}

// The checksum as an outside application computes it from the address and
// the password it was given: SHA-1 of ts, sid and the password joined,
// with OpenSSL alone.
std::string mac(const std::string& ts, const std::string& sid, const std::string& password)
{
    const std::string data = ts + sid + password;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
    return StringUtil::toHex(out, len, false);
}

json link(const std::string& uri, const std::string& url, const std::string& password)
{
    return json{{"icon", "mdi-help"}, {"title", "Help " + uri}, {"uri", uri}, {"sortOrder", 1},
                {"url", url}, {"password", password}};
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

class RestCustomLinks : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (int customer : {1, 2, 5})
            grant(customer, Rights::LINKS_CUSTOM);
        // The browser's logins and session loads beside the API's routes.
        for (const char* path : {"/login", "/x"})
            router->get(path, false, HttpRouter::Handler([this](HttpRequest& r) {
                r.answer(HttpResponseJson(r, handler ? handler(r) : json::object(), Http::OK));
            }));
    }

    Reply post(const std::string& key, const std::string& path, const json& body)
    {
        return call(key, "POST", path, body);
    }
    // The menu of the user's browser session, and that session's id text.
    json menu(const std::string& user, std::string* sessionId = nullptr)
    {
        json nav;
        inSession(user, [&](WebSession& s) {
            nav = App::Perm::getJson(*conn, s, nullptr)["nav"];
            if (sessionId)
                *sessionId = s.sessionString();
        });
        return nav;
    }
    // The items of the menu's group with that title.
    static json group(const json& nav, const std::string& title)
    {
        for (const auto& g : nav)
            if (g.value("title", "") == title)
                return g["items"];
        return json();
    }
    Reply check(const std::string& key, const std::string& path, const json& token)
    {
        return post(key, "/customlinks/" + path, token);
    }
};

TEST_P(RestCustomLinks, SectionsAndLinksAreKeptPerCustomerAndPasswordsOnlyEncrypted)
{
    Reply made = post(kAdminKey, "/customlinks", json{{"title", "Tools"}, {"uri", "tools"}, {"sortOrder", 2}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/customlinks/tools");

    Reply linkMade = post(kAdminKey, "/customlinks/tools", link("help", "https://help.example:8443/app", "s3cret pw"));
    ASSERT_EQ(linkMade.status, 201) << linkMade.body;
    EXPECT_EQ(linkMade.headers["location"], "/quintovale/api/v1/customlinks/tools/help");
    EXPECT_EQ(get(kAdminKey, "/customlinks/tools/help").status, 200);

    // The password is stored encrypted only, and never answered.
    const std::string stored = text("SELECT CL_KEY FROM CUSTOMLINKS WHERE CL_TYPE=1");
    EXPECT_NE(stored, "s3cret pw");
    EXPECT_EQ(Crypt::decrypt(stored), "s3cret pw");
    Reply all = get(kAdminKey, "/customlinks?show=all");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["data"], json::parse(R"([{"title":"Tools","uri":"tools","sortOrder":2,"links":[
        {"icon":"mdi-help","title":"Help help","uri":"help","sortOrder":1,"url":"https://help.example:8443/app"}]}])"));
    EXPECT_EQ(all.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(get(kAdminKey, "/customlinks").doc["data"], json::parse(R"([{"title":"Tools","uri":"tools","sortOrder":2}])"));
    EXPECT_EQ(get(kAdminKey, "/customlinks?show=ALL").status, 400);

    // Refusals store nothing.
    const struct {
        const char* what;
        std::string path;
        json body;
        int status;
        json detail;
    } refused[] = {
        {"a section URI of any customer", "/customlinks", json{{"title", "T"}, {"uri", "tools"}, {"sortOrder", 0}}, 409,
         "A section with this URI already exists"},
        {"a link URI twice in one section", "/customlinks/tools", link("help", "", "x"), 400,
         json{{"uri", "Name already in use"}}},
        {"a section the caller does not have", "/customlinks/tools", [] {
             json l = link("other", "", "x");
             l["section"] = "nosuch";
             return l;
         }(),
         400, json{{"section", "Invalid input"}}},
        {"an address that is no http(s) origin", "/customlinks/tools", link("js", "javascript:alert(1)", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"a port with a leading zero", "/customlinks/tools", link("p", "http://h.example:080/", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"CR LF in the path", "/customlinks/tools", link("crlf", "https://h.example/a\r\nSet-Cookie: x=1", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"a tab in the path", "/customlinks/tools", link("tab", "https://h.example/a\tb", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"a NUL in the path", "/customlinks/tools", link("nul", std::string("https://h.example/a") + '\0' + "b", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"DEL in the query", "/customlinks/tools", link("del", "https://h.example/?a=\x7f", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"a next-line control (U+0085)", "/customlinks/tools", link("nel", "https://h.example/a\xc2\x85" "b", "x"), 400,
         json{{"url", "Invalid input"}}},
        {"an address past 200 bytes", "/customlinks/tools",
         link("long", "https://h.example/" + std::string(183, 'a'), "x"), 400, json{{"url", "Invalid input"}}},
        {"a password past 40 characters", "/customlinks/tools", link("pw", "", std::string(41, 'p')), 400,
         json{{"password", "Invalid input"}}},
        {"a line break in a title", "/customlinks", json{{"title", "a\nb"}, {"uri", "nl"}, {"sortOrder", 0}}, 400,
         json{{"title", "Invalid input"}}},
        {"a negative sort order", "/customlinks", json{{"title", "T"}, {"uri", "neg"}, {"sortOrder", -1}}, 400,
         json{{"sortOrder", "Invalid input"}}},
        {"a member without a rule", "/customlinks", json{{"title", "T"}, {"uri", "x"}, {"sortOrder", 0}, {"id", 1}},
         400, json{{"id", "Unexpected input"}}},
    };
    for (const auto& r : refused) {
        Reply bad = post(kAdminKey, r.path, r.body);
        EXPECT_EQ(bad.status, r.status) << r.what << ": " << bad.body;
        EXPECT_EQ(bad.doc["detail"], r.detail) << r.what << ": " << bad.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMLINKS"), 2u);
    // An encoded line break is only text, and letters of any script stay.
    EXPECT_EQ(
        post(kAdminKey, "/customlinks/tools", link("enc", "https://h.example/a%0d%0ab/\xc3\xbc" "ber", "x")).status,
        201);
    // The longest address the rule takes is stored.
    EXPECT_EQ(post(kAdminKey, "/customlinks/tools", link("edge", "https://h.example/" + std::string(182, 'a'), "x"))
                  .status,
              201);

    // Another customer's section is not there for the reseller: not to
    // read, change, delete or add links to; the reseller may use the same
    // link URI in its own section.
    EXPECT_EQ(get(kResellerKey, "/customlinks").doc["data"], json::array());
    EXPECT_EQ(get(kResellerKey, "/customlinks/tools").status, 404);
    EXPECT_EQ(call(kResellerKey, "PATCH", "/customlinks/tools", json{{"title", "Mine"}}).status, 404);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/customlinks/tools").status, 404);
    EXPECT_EQ(post(kResellerKey, "/customlinks/tools", link("x", "", "x")).status, 404);
    EXPECT_EQ(call(kResellerKey, "PATCH", "/customlinks/tools/help", json{{"url", "https://evil.example/"}}).status,
              404);
    EXPECT_EQ(text("SELECT CL_TITLE FROM CUSTOMLINKS WHERE CL_TYPE=0"), "Tools");
    EXPECT_EQ(text("SELECT CL_URL FROM CUSTOMLINKS WHERE CL_URI='help'"), "https://help.example:8443/app");
    // Without the right, nothing at all.
    EXPECT_EQ(get(kC200Key, "/customlinks").status, 401);

    // A change that names a new password stores it encrypted; a move to
    // another of the caller's sections takes the link along.
    ASSERT_EQ(post(kAdminKey, "/customlinks", json{{"title", "More"}, {"uri", "more"}, {"sortOrder", 1}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "PATCH", "/customlinks/tools/help", json{{"password", "new one"}, {"section", "more"}})
                  .status,
              204);
    EXPECT_EQ(get(kAdminKey, "/customlinks/tools/help").status, 404);
    EXPECT_EQ(get(kAdminKey, "/customlinks/more/help").status, 200);
    EXPECT_EQ(Crypt::decrypt(text("SELECT CL_KEY FROM CUSTOMLINKS WHERE CL_URI='help'")), "new one");
    EXPECT_EQ(call(kAdminKey, "PATCH", "/customlinks/more", json::object()).status, 204);

    // A section goes with its links (and their passwords).
    Reply gone = call(kAdminKey, "DELETE", "/customlinks/more");
    EXPECT_EQ(gone.status, 204);
    EXPECT_TRUE(gone.body.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMLINKS WHERE CL_URI='help'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=6"), 8u) << "2 sections, 3 links made; 2 edits; 1 removal";
}

TEST_P(RestCustomLinks, AResellersSectionsReachItsOwnCustomersMenusOnly)
{
    ASSERT_EQ(post(kResellerKey, "/customlinks", json{{"title", "Reseller tools"}, {"uri", "rtools"}, {"sortOrder", 5}})
                  .status,
              201);
    ASSERT_EQ(post(kResellerKey, "/customlinks/rtools", link("crm", "https://crm.example/#/start", "pw")).status, 201);
    ASSERT_EQ(post(kAdminKey, "/customlinks", json{{"title", "Provider"}, {"uri", "provider"}, {"sortOrder", 1}}).status,
              201);
    ASSERT_EQ(post(kAdminKey, "/customlinks/provider", link("status", "https://status.example", "")).status, 400)
        << "a password is required";
    ASSERT_EQ(post(kAdminKey, "/customlinks/provider", link("status", "https://status.example", "p2")).status, 201);

    // C200 lies below the reseller: its section, not the provider's (one
    // level up only). C400 lies below the provider: the other way round.
    const json c200 = menu("c200");
    EXPECT_FALSE(group(c200, "Reseller tools").is_null()) << c200.dump();
    EXPECT_TRUE(group(c200, "Provider").is_null()) << c200.dump();
    const json c400 = menu("c400");
    EXPECT_TRUE(group(c400, "Reseller tools").is_null()) << c400.dump();
    ASSERT_FALSE(group(c400, "Provider").is_null()) << c400.dump();
    EXPECT_EQ(group(c400, "Provider")[0]["link"], "/provider/status");
    EXPECT_EQ(group(c400, "Provider")[0]["type"], "iframe");

    // A link guarded by a right the user lacks is not in the menu, and a
    // section with no link left is not either.
    exec("UPDATE CUSTOMLINKS SET CL_MODULEID=2, CL_PERMISSIONID=7 WHERE CL_URI='crm'");
    EXPECT_TRUE(group(menu("c200"), "Reseller tools").is_null());
}

TEST_P(RestCustomLinks, ASignedLinkMapsBackToItsSessionAndNeverCarriesTheSessionId)
{
    ASSERT_EQ(post(kResellerKey, "/customlinks", json{{"title", "Apps"}, {"uri", "apps"}, {"sortOrder", 0}}).status, 201);
    ASSERT_EQ(post(kResellerKey, "/customlinks/apps", link("crm", "https://crm.example/app?x=1#/home", "crm pw")).status,
              201);
    ASSERT_EQ(post(kResellerKey, "/customlinks/apps", link("wiki", "https://wiki.example", "wiki pw")).status, 201);

    std::string sessionId;
    const json nav = menu("c200", &sessionId);
    ASSERT_EQ(sessionId.size(), 24u);
    EXPECT_EQ(nav.dump().find(sessionId), std::string::npos) << nav.dump();
    const json items = group(nav, "Apps");
    ASSERT_EQ(items.size(), 2u) << nav.dump();
    const std::string crmUrl = items[0]["url"];
    const std::string wikiUrl = items[1]["url"];

    // Parameters before the fragment, joined to the query that is there.
    const Signed crm = parseSigned(crmUrl);
    EXPECT_EQ(crm.base, "https://crm.example/app?x=1&");
    EXPECT_EQ(crm.fragment, "#/home");
    const Signed wiki = parseSigned(wikiUrl);
    EXPECT_EQ(wiki.base, "https://wiki.example?");
    // The same reference for every link of one session, of the session
    // id's shape but not the session id.
    const std::string sid = crm.params.at("sid");
    EXPECT_EQ(wiki.params.at("sid"), sid);
    EXPECT_EQ(sid.size(), 24u);
    EXPECT_NE(sid, sessionId);
    EXPECT_EQ(crm.params.at("chk"), mac(crm.params.at("ts"), sid, "crm pw"));

    const json token = {{"sid", sid}, {"ts", std::stoull(crm.params.at("ts"))}, {"chk", crm.params.at("chk")}};
    Reply ok = check(kResellerKey, "apps/crm", token);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.doc["data"]["login"], "c200");
    EXPECT_EQ(ok.doc["data"]["cid"], text("SELECT CUST_CID FROM CUSTOMERS WHERE CUST_ID=3"));
    EXPECT_TRUE(ok.doc["data"]["accounts"].is_array());
    EXPECT_EQ(ok.body.find(sessionId), std::string::npos);
    // Checked as often as the page likes within its time.
    EXPECT_EQ(check(kResellerKey, "apps/crm", token).status, 200);

    // The session id itself is no token: the panel never handed it out.
    const std::string now = std::to_string(::time(nullptr));
    Reply byId = check(kResellerKey, "apps/crm", json{{"sid", sessionId}, {"ts", std::stoull(now)},
                                                      {"chk", mac(now, sessionId, "crm pw")}});
    EXPECT_EQ(byId.status, 401) << byId.body;

    const uint64_t ts = std::stoull(crm.params.at("ts"));
    const std::string old = std::to_string(::time(nullptr) - 259200 - 5);
    std::string flipped = crm.params.at("chk");
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string path;
        json body;
        int status;
        std::string detail;
    } refused[] = {
        {"a tampered checksum", "apps/crm", {{"sid", sid}, {"ts", ts}, {"chk", flipped}}, 401, "Invalid checksum"},
        {"a tampered time", "apps/crm", {{"sid", sid}, {"ts", ts + 1}, {"chk", crm.params.at("chk")}}, 401,
         "Invalid checksum"},
        {"another link's token (another password)", "apps/wiki", token, 401, "Invalid checksum"},
        {"a token past 72 hours, even correctly signed", "apps/crm",
         {{"sid", sid}, {"ts", std::stoull(old)}, {"chk", mac(old, sid, "crm pw")}}, 401, "Token too old"},
        {"an old token for a link that is not there", "apps/nosuch", {{"sid", sid}, {"ts", 1725954000}, {"chk", flipped}},
         401, "Token too old"},
        {"a checksum in upper case", "apps/crm",
         {{"sid", sid}, {"ts", ts}, {"chk", upper(crm.params.at("chk"))}}, 400, ""},
        {"a fourth member", "apps/crm", {{"sid", sid}, {"ts", ts}, {"chk", crm.params.at("chk")}, {"x", 1}}, 400, ""},
        {"a session reference one character short", "apps/crm",
         {{"sid", sid.substr(1)}, {"ts", ts}, {"chk", crm.params.at("chk")}}, 400, ""},
        {"a time before any token was signed", "apps/crm", {{"sid", sid}, {"ts", 1725953999}, {"chk", flipped}}, 400,
         ""},
        {"a time given as text", "apps/crm", {{"sid", sid}, {"ts", crm.params.at("ts")}, {"chk", crm.params.at("chk")}},
         400, ""},
    };
    for (const auto& r : refused) {
        Reply bad = check(kResellerKey, r.path, r.body);
        EXPECT_EQ(bad.status, r.status) << r.what << ": " << bad.body;
        if (!r.detail.empty()) {
            EXPECT_EQ(bad.detail(), r.detail) << r.what << ": " << bad.body;
        }
    }

    // A token exactly 72 hours old still passes the age check.
    const std::string edge = std::to_string(::time(nullptr) - 259200 + 2);
    EXPECT_EQ(check(kResellerKey, "apps/crm", {{"sid", sid}, {"ts", std::stoull(edge)}, {"chk", mac(edge, sid, "crm pw")}})
                  .status,
              200);

    // Only the outside application's key: another customer's key does not
    // find the section, and a browser session is no caller here.
    EXPECT_EQ(check(kAdminKey, "apps/crm", token).status, 404);
    EXPECT_EQ(check("", "apps/crm", token).status, 401);

    // A session that never saw this section's menu is not the reseller's
    // to learn about, even with a reference handed on and signed right.
    ASSERT_EQ(post(kAdminKey, "/customlinks", json{{"title", "P"}, {"uri", "p"}, {"sortOrder", 0}}).status, 201);
    ASSERT_EQ(post(kAdminKey, "/customlinks/p", link("l", "https://p.example", "p")).status, 201);
    const std::string c400Sid = parseSigned(group(menu("c400"), "P")[0]["url"]).params.at("sid");
    ASSERT_NE(c400Sid, sid);
    Reply foreign = check(kResellerKey, "apps/crm", {{"sid", c400Sid}, {"ts", std::stoull(now)}, {"chk", mac(now, c400Sid, "crm pw")}});
    EXPECT_EQ(foreign.status, 401) << foreign.body;
    EXPECT_EQ(foreign.detail(), "Not authorised for this operation");

    // A session that ended takes its token with it.
    inSession("c200", [&](WebSession& s) { s.logout(); });
    EXPECT_EQ(check(kResellerKey, "apps/crm", token).status, 401);
}

TEST_P(RestCustomLinks, AServerWithoutItsAgentIsANotificationUntilItConnects)
{
    const std::string host = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
    ASSERT_FALSE(host.empty());
    auto notifications = [&](const std::string& user) {
        json out = json::array();
        inSession(user, [&](WebSession& s) {
            for (const auto& n : Objects::Notification::getList(*conn, s))
                out.push_back(json(n));
        });
        return out;
    };
    const json expected = json::array({{{"key", "server/" + host + "/notConnected"}, {"title", "Quintovale not connected"},
                                        {"class", "server"}, {"path", "/servers/edit/" + host + "/"},
                                        {"hint", "Server can't be managed"}, {"name", host}}});
    EXPECT_EQ(notifications("admin"), expected);
    // A user who may not use the server hears nothing of it.
    EXPECT_EQ(notifications("c200"), json::array());

    connectAgent();
    EXPECT_EQ(notifications("admin"), json::array());
    Objects::Server::disconnect(agent->conn);
    agent.reset();
    EXPECT_EQ(notifications("admin"), expected);
}

TEST_P(RestCustomLinks, OriginsOfEveryCustomersLinksAreAcceptedAtTheStart)
{
    ASSERT_EQ(post(kAdminKey, "/customlinks", json{{"title", "A"}, {"uri", "a"}, {"sortOrder", 0}}).status, 201);
    ASSERT_EQ(post(kResellerKey, "/customlinks", json{{"title", "B"}, {"uri", "b"}, {"sortOrder", 0}}).status, 201);
    for (const auto& [key, path, uri, url] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {kAdminKey, "/customlinks/a", "x", "https://a.example:8443/x?q=1"},
             {kAdminKey, "/customlinks/a", "y", "https://a.example:8443/y"},
             {kAdminKey, "/customlinks/a", "none", ""},
             {kResellerKey, "/customlinks/b", "x", "http://b.example"}})
        ASSERT_EQ(post(key, path, link(uri, url, "pw")).status, 201) << url;
    std::list<std::string> origins = Objects::CustomLink::getCorsList(*conn);
    origins.sort();
    EXPECT_EQ(origins, (std::list<std::string>{"http://b.example", "https://a.example:8443", "https://a.example:8443"}));
}

// Where the signed parameters go in an address, and that one second signs
// one text.
TEST(CustomLinkAddress, ParametersGoBeforeTheFragmentJoinedToTheQuery)
{
    const Objects::CustomSection section{DescribeRules{}};
    const time_t at = 1800000000;
    const std::string ref = "AAAAAAAAAAAAAAAAAAAAAAAA";
    // The digest of "1800000000AAAAAAAAAAAAAAAAAAAAAAAApw", as sha1sum
    // prints it: what an outside application that checks the link finds.
    const std::string params = "sid=" + ref + "&ts=1800000000&chk=57bd06ae5bbc0fd495c9a45478c09df35b5e3462";
    const struct {
        std::string url;
        std::string signedUrl;
    } cases[] = {
        {"", "?" + params},
        {"https://a.example", "https://a.example?" + params},
        {"https://a.example/p?x=1", "https://a.example/p?x=1&" + params},
        {"https://a.example/p?", "https://a.example/p?" + params},
        {"https://a.example/p?x=1&", "https://a.example/p?x=1&" + params},
        {"https://a.example/p#/view?x", "https://a.example/p?" + params + "#/view?x"},
        {"https://a.example/p?x=1#top", "https://a.example/p?x=1&" + params + "#top"},
    };
    for (const auto& c : cases) {
        const Objects::CustomLink l(section, link("l", c.url, "pw"), "en");
        EXPECT_EQ(l.getLink(ref, at), c.signedUrl) << c.url;
        EXPECT_EQ(l.getLink(ref, at), l.getLink(ref, at));
        EXPECT_NE(l.getLink(ref, at + 1), l.getLink(ref, at)) << c.url;
    }
}

QV_SESSION_BACKENDS(RestCustomLinks);

} // namespace customlinks_test
