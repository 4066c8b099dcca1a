// Dynamic DNS clients against the running program: the real service as
// root with its SQLite database, curl with basic credentials over HTTPS on
// loopback, as a router's update client calls it. Every answer of the
// protocol, the rate limit from back-dated log rows, and a peer hammering
// wrong passwords while another client's update still gets through.

#include "AgentServiceFixture.h"

#include "server/Objects/Hosts/DynDns.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"

#include <sstream>

namespace dyndnsroad_test {

namespace {

using namespace servicetest;

struct CurlAnswer {
    std::string status;
    std::string body;
    std::string headers;
};

class DynDnsRoad : public AgentService {
protected:
    void SetUp() override
    {
        AgentService::SetUp();
        start();
        sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        sql("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'site.test', "
            "'site.test', 7, 0)");
        for (auto [id, host] : {std::pair<int, const char*>{100, ""}, {101, "home"}, {102, "busy"}, {103, "plain"}})
            sql("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (" + std::to_string(id) +
                ", 10, '" + host + "', '" + host + "')");
        for (int id : {101, 102})
            sql("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (" +
                std::to_string(id) + ", 'router', '" + Objects::DynDns::hashPassword("Router pw 1") + "', 60)");
        sql("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 1, "
            "'192.0.2.1', 60)");
        sql("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 28, "
            "'2001:db8::1', 60)");
    }

    std::string url(const std::string& path, const std::string& query) const
    {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + path + "?" + query;
    }

    // One GET as an update client sends it; credentials "" sends none.
    CurlAnswer update(const std::string& query, const std::string& credentials = "router:Router pw 1",
                      const std::string& from = "127.0.0.1", const std::string& path = "/api/v1/dyndns/update")
    {
        std::vector<std::string> args{"/usr/bin/curl", "-sk",  "-m", "30", "--interface", from,
                                      "-D",            "-",   "-w", "\n%{http_code}"};
        if (!credentials.empty()) {
            args.push_back("-u");
            args.push_back(credentials);
        }
        args.push_back(url(path, query));
        auto r = testsupport::run(args);
        CurlAnswer a;
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return a;
        a.status = r.out.substr(nl + 1);
        const std::string rest = r.out.substr(0, nl);
        const auto split = rest.find("\r\n\r\n");
        a.headers = split == std::string::npos ? rest : rest.substr(0, split);
        a.body = split == std::string::npos ? "" : rest.substr(split + 4);
        return a;
    }

    static bool asksForBasic(const CurlAnswer& a)
    {
        return a.headers.find("WWW-Authenticate: Basic realm=\"Dynamic DNS\"") != std::string::npos;
    }

    // Raw requests, all at once, through the hostile peer script (see
    // there); the service must trust the forwarded addresses (kBehindProxy).
    nlohmann::json burst(const nlohmann::json& requests)
    {
        auto r = testsupport::run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/hostile_client.py"},
                                  nlohmann::json{{"port", httpsPort}, {"requests", requests}, {"parallel", true}}.dump());
        nlohmann::json answers = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answers.is_array() && answers.size() == requests.size()) << r.out;
        return answers.is_array() ? answers : nlohmann::json::array();
    }

    // A guess of the host's password from the given (forwarded) address.
    nlohmann::json guess(const std::string& from, int n) const
    {
        const std::string credentials = "router:wrong " + std::to_string(n);
        return {{"method", "GET"},
                {"path", "/quintovale/api/v1/dyndns/update?hostname=home.site.test&myip=192.0.2.1&myip6=2001:db8::1"},
                {"headers",
                 {{"X-Forwarded-For", from}, {"Authorization", "Basic " + Base64::encode(credentials)}}}};
    }

    // Restarted trusting X-Forwarded-For from loopback, so that a burst can
    // come from many addresses; the administrator may hold several
    // sessions at once.
    void behindProxy()
    {
        sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('login.concurrent', 'admin')");
        extraConfig = "http_proxy_ip_from = 127.0.0.1\nhttp_proxy_ip_header = X-Forwarded-For\n";
        stop();
        start();
        auto pw = testsupport::run({"env", std::string("QVINITPW=") + kAdminPassword, QUINTOVALE_BIN, "-c", conf,
                                    "--pwreset"});
        ASSERT_EQ(pw.status, 0) << pw.out;
    }

    // A browser's login as a raw request from the given (forwarded) address.
    static nlohmann::json login(const std::string& name, const std::string& password, const std::string& from)
    {
        const std::string body =
            nlohmann::json{{"login", name}, {"passwd", password}, {"auth", {{"confirm", true}}}}.dump();
        std::string hex;
        for (unsigned char c : body) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return {{"method", "POST"}, {"path", "/quintovale/app/login"}, {"body", hex},
                {"headers", {{"X-Forwarded-For", from}}}};
    }

    static constexpr const char* kAdminPassword = "a long test password";

    size_t logCount(const std::string& text) const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(DynDnsRoad, EveryAnswerOfTheProtocol)
{
    // Without credentials the HTTP layer asks for them.
    CurlAnswer none = update("hostname=home.site.test", "");
    EXPECT_EQ(none.status, "401") << none.body;
    EXPECT_TRUE(asksForBasic(none)) << none.headers;

    struct Case {
        const char* what;
        std::string query;
        std::string credentials;
        const char* body;
    } cases[] = {
        {"no host name", "myip=192.0.2.1", "router:Router pw 1", "notfqdn\n"},
        {"an empty host name", "hostname=", "router:Router pw 1", "notfqdn\n"},
        {"an unknown host", "hostname=nosuch.site.test", "router:Router pw 1", "nohost\n"},
        {"a host without a login", "hostname=plain.site.test", "router:Router pw 1", "abuse\n"},
        {"a host name of two characters", "hostname=ab", "router:Router pw 1", "911 Internal error\n"},
        {"a host name with a line feed", "hostname=home.site.test%0A", "router:Router pw 1", "911 Internal error\n"},
        {"an address that is none", "hostname=home.site.test&myip=192.0.2.300", "router:Router pw 1",
         "911 Internal error\n"},
        {"a link-local address with a zone index", "hostname=home.site.test&myip6=fe80::1%25lo", "router:Router pw 1",
         "911 Internal error\n"},
        // Equal addresses, the login in another letter case.
        {"nothing to change", "hostname=home.site.test&myip=192.0.2.1&myip6=2001:db8::1", "ROUTER:Router pw 1",
         "nochg\n"},
        {"the keep word for both", "hostname=home.site.test&myip=nochg&myip6=NOCHG", "router:Router pw 1", "nochg\n"},
        {"the same IPv6 address in another spelling",
         "hostname=home.site.test&myip=192.0.2.1&myip6=2001:0DB8:0:0::0001", "router:Router pw 1", "nochg\n"},
    };
    for (const auto& c : cases) {
        CurlAnswer a = update(c.query, c.credentials);
        EXPECT_EQ(a.status, "200") << c.what;
        EXPECT_EQ(a.body, c.body) << c.what << "\n" << a.headers;
    }
    // A wrong login and a wrong password read the same, and ask again.
    for (const char* credentials : {"other:Router pw 1", "router:Router pw 2"}) {
        CurlAnswer a = update("hostname=home.site.test&myip=192.0.2.7", credentials);
        EXPECT_EQ(a.status, "200") << credentials;
        EXPECT_EQ(a.body, "badauth\n") << credentials;
        EXPECT_TRUE(asksForBasic(a)) << credentials << "\n" << a.headers;
    }
    // A client's login reaches the log cut to a length.
    const std::string longLogin(1000, 'L');
    EXPECT_EQ(update("hostname=home.site.test", longLogin + ":pw").body, "badauth\n");
    EXPECT_EQ(logCount("Dynamic DNS: invalid user '" + std::string(64, 'L') + "'"), 1u) << log().substr(0, 2000);
    EXPECT_EQ(logCount(std::string(65, 'L')), 0u);
    // The second route serves the same protocol.
    EXPECT_EQ(update("hostname=home.site.test&myip=nochg&myip6=nochg", "router:Router pw 1", "127.0.0.1",
                     "/hosting/dnsupdate")
                  .body,
              "nochg\n");
    // Nothing of it changed a record or wrote the update log.
    EXPECT_EQ(query("SELECT DD_TYPE, DD_DATA1 FROM DOMAINDATA ORDER BY DD_TYPE"), "1|192.0.2.1\n28|2001:db8::1\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM DDLOG"), "0\n");
}

TEST_F(DynDnsRoad, FifteenRecentChangesRefuseTheNextRequest)
{
    const std::string recent = (Date() - DateDiff(0, 0, 2, 0)).format(Date::FMT_SQL);
    const std::string old = (Date() - DateDiff(0, 0, 20, 0)).format(Date::FMT_SQL);
    for (int i = 0; i < 15; ++i)
        sql("INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_SRCIP, DL_NEWIP) VALUES (102, '" + recent +
            "', '198.51.100.1', '192.0.2.1')");
    CurlAnswer a = update("hostname=busy.site.test&myip=nochg&myip6=nochg");
    EXPECT_EQ(a.body, "ratelimit\n");
    // Rows older than ten minutes stop counting.
    sql("UPDATE DDLOG SET DL_TS='" + old + "'");
    EXPECT_EQ(update("hostname=busy.site.test&myip=nochg&myip6=nochg").body, "nochg\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM DDLOG"), "0\n");
}

TEST_F(DynDnsRoad, ADatabaseFailureIsAnsweredAsSuchAndChangesNothing)
{
    sql("DROP TABLE DDLOG");
    CurlAnswer a = update("hostname=home.site.test&myip=192.0.2.99");
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.body, "911 Database error\n");
    EXPECT_EQ(logCount("DBError on dyndns update"), 1u) << log();
    EXPECT_EQ(query("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_TYPE=1"), "192.0.2.1\n");
}

TEST_F(DynDnsRoad, ANewAddressIsStoredAndAnsweredGood)
{
    CurlAnswer a = update("hostname=home.site.test&myip=192.0.2.77");
    EXPECT_EQ(a.body, "good\n") << log();
    // The AAAA record was not asked for and is gone.
    EXPECT_EQ(query("SELECT DD_TYPE, DD_DATA1, DD_STATUS, DD_TTL FROM DOMAINDATA WHERE DD_HOST='home'"),
              "1|192.0.2.77|2|60\n");
    EXPECT_EQ(query("SELECT DL_SRCIP, DL_NEWIP FROM DDLOG ORDER BY DL_NEWIP"),
              "127.0.0.1|192.0.2.77\n127.0.0.1|<del-IPv6>\n");
}

TEST_F(DynDnsRoad, AHammeringPeerCostsNoHashesAndAnotherClientStillGetsThrough)
{
    // Forty wrong passwords at once from one address, and in their midst a
    // client with the right one from another network: one of the same /24
    // shares the peer's few places in the login queue, which a loaded
    // machine's slower hashes leave full.
    const std::string base = "hostname=home.site.test&myip=192.0.2.1&myip6=2001:db8::1";
    std::ostringstream script;
    script << "for i in $(seq 40); do /usr/bin/curl -sk -m 60 --interface 127.0.0.2 -u 'router:wrong'$i '"
           << url("/api/v1/dyndns/update", base) << "' > " << (tmp / "hammer.") << "$i & done; "
           << "/usr/bin/curl -sk -m 30 --interface 127.0.1.1 -u 'router:Router pw 1' '" << url("/api/v1/dyndns/update", base) << "' > "
           << (tmp / "good") << "; wait";
    auto r = testsupport::run({"/bin/sh", "-c", script.str()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(tmp / "good"), "nochg\n") << log();
    // While the peer's checks wait for their hashes, more of its requests
    // than its network's share of the login queue can be waiting (a slow
    // machine reaches it, a fast one seldom): those are told to come back
    // later, and give their check back. The peer then does what an update
    // client does with that answer, one request at a time.
    const std::string later = "911 Too many updates at once - please try again later\n";
    for (int i = 1; i <= 40; ++i) {
        std::string answer = readFile(tmp / ("hammer." + std::to_string(i)));
        for (int again = 0; answer == later && again < 10; ++again)
            answer = update(base, "router:wrong" + std::to_string(i), "127.0.0.2").body;
        EXPECT_EQ(answer, "badauth\n") << i;
    }
    // Past its budget of ten the peer got no password check at all.
    EXPECT_EQ(logCount("Dynamic DNS: invalid password for user"), 10u);
    // While its budget lasts, even the right password from that peer is
    // refused: guessing teaches it nothing. Others are not affected.
    EXPECT_EQ(update(base, "router:Router pw 1", "127.0.0.2").body, "badauth\n");
    EXPECT_EQ(update(base, "router:Router pw 1", "127.0.0.3").body, "nochg\n");
}

// Wrong passwords from rotating addresses, each a hash of the full cost,
// arrive all at once; a logged-in administrator's session check and a new
// login sent after them are answered while most of the guesses still wait
// for their hash, instead of queueing behind them for a request worker.
TEST_F(DynDnsRoad, AFloodOfGuessesFromRotatingAddressesLeavesSessionsAndLoginsServed)
{
    behindProxy();
    nlohmann::json first = browser({{"method", "POST"},
                                    {"url", AgentService::url("/app/login")},
                                    // The session is bound to its browser's name.
                                    {"headers", {{"X-Forwarded-For", "192.0.2.10"}, {"User-Agent", "qv-browser"}}},
                                    {"json", {{"login", "admin"}, {"passwd", kAdminPassword}, {"auth", {{"confirm", true}}}}}});
    ASSERT_EQ(first.value("status", 0), 200) << first.dump();
    const std::string id = first["body"].value("id", ""), cookie = cookieOf(first);
    ASSERT_FALSE(cookie.empty()) << first.dump();

    const int guesses = 80;
    nlohmann::json requests = nlohmann::json::array();
    for (int i = 0; i < guesses; ++i)
        requests.push_back(guess("10." + std::to_string(i) + ".0.1", i));
    nlohmann::json check{{"method", "GET"},
                         {"path", "/quintovale/app/session?id=" + id},
                         {"headers",
                          {{"X-Forwarded-For", "192.0.2.10"},
                           {"User-Agent", "qv-browser"},
                           {"Cookie", "id=" + cookie},
                           {"x-session-options", "notouch"}}},
                         {"afterSent", true}};
    requests.push_back(check);
    // From a network the account used before, and from one it never did:
    // the guesses take turns with the latter, not place ahead of it.
    requests.push_back(login("admin", kAdminPassword, "192.0.2.11"));
    requests.push_back(login("admin", kAdminPassword, "203.0.113.5"));
    for (size_t i = guesses; i < requests.size(); ++i)
        requests[i]["afterSent"] = true;
    const nlohmann::json answers = burst(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (int i = 0; i < guesses; ++i)
        EXPECT_EQ(answers[i].value("text", ""), "badauth\n") << answers[i].dump();
    for (size_t mine = guesses; mine < answers.size(); ++mine) {
        SCOPED_TRACE(requests[mine].dump());
        EXPECT_EQ(answers[mine].value("status", 0), 200) << answers[mine].dump();
        int later = 0;
        for (int i = 0; i < guesses; ++i)
            later += answers[i].value("ended", 0.0) > answers[mine].value("ended", 0.0);
        // On request workers (ten at most), each waited until all but the
        // last few guesses were through. Served beside them, each waits a
        // few hashes of its own, more on a loaded machine of two cores
        // (about thirty guesses' worth there), not for the flood.
        EXPECT_GT(later, guesses / 3) << answers[mine].dump();
    }
    // Every guess got its hash: none was turned away for being one of many.
    EXPECT_EQ(logCount("Dynamic DNS: invalid password for user"), static_cast<size_t>(guesses));
}

// The other way round: a flood of wrong browser passwords from rotating
// addresses leaves a router's update its turns.
TEST_F(DynDnsRoad, AFloodOfWrongLoginsLeavesUpdatesTheirTurns)
{
    behindProxy();
    const int wrong = 60;
    nlohmann::json requests = nlohmann::json::array();
    for (int i = 0; i < wrong; ++i)
        requests.push_back(login("admin", "wrong password", "10." + std::to_string(i) + ".0.1"));
    nlohmann::json update = guess("198.51.100.77", 0);
    update["headers"]["Authorization"] = "Basic " + Base64::encode(std::string("router:Router pw 1"));
    update["afterSent"] = true;
    requests.push_back(update);
    const nlohmann::json answers = burst(requests);
    ASSERT_EQ(answers.size(), requests.size());
    const nlohmann::json& mine = answers.back();
    EXPECT_EQ(mine.value("text", ""), "nochg\n") << mine.dump();
    int later = 0;
    for (int i = 0; i < wrong; ++i) {
        EXPECT_EQ(answers[i].value("detail", ""), "Unknown user or invalid password") << answers[i].dump();
        later += answers[i].value("ended", 0.0) > mine.value("ended", 0.0);
    }
    EXPECT_GT(later, wrong / 2) << mine.dump();
}

// Guesses of one network beyond its share of the queue are answered with
// the protocol's "try again later" at once, and leave no hash behind.
TEST_F(DynDnsRoad, GuessesBeyondTheirNetworksShareAreAskedToComeBackLater)
{
    behindProxy();
    nlohmann::json requests = nlohmann::json::array();
    for (int i = 1; i <= 40; ++i)
        requests.push_back(guess("198.51.100." + std::to_string(i), i));
    const nlohmann::json answers = burst(requests);
    ASSERT_EQ(answers.size(), requests.size());
    size_t judged = 0, later = 0;
    for (const nlohmann::json& a : answers) {
        EXPECT_EQ(a.value("status", 0), 200) << a.dump();
        const std::string text = a.value("text", "");
        if (text == "badauth\n")
            ++judged;
        else if (text == "911 Too many updates at once - please try again later\n")
            ++later;
        else
            ADD_FAILURE() << a.dump();
    }
    EXPECT_GT(later, 0u);
    EXPECT_EQ(judged + later, requests.size());
    EXPECT_EQ(logCount("Dynamic DNS: invalid password for user"), judged);
    // Once the burst is through, the network's own client is served again.
    nlohmann::json right = guess("198.51.100.1", 0);
    right["headers"]["Authorization"] = "Basic " + Base64::encode(std::string("router:Router pw 1"));
    const nlohmann::json after = burst(nlohmann::json::array({right}));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value("text", ""), "nochg\n") << after[0].dump();
}

} // namespace

} // namespace dyndnsroad_test
