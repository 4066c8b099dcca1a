// Dynamic DNS clients against the running program: the real service as
// root with its SQLite database, curl with basic credentials over HTTPS on
// loopback, as a router's update client calls it. Every answer of the
// protocol, the rate limit from back-dated log rows, and a peer hammering
// wrong passwords while another client's update still gets through.

#include "AgentServiceFixture.h"

#include "server/Objects/Dns/DynDns.h"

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
    if (a.body == "911 Internal error\n" && log().find("not part of this build") != std::string::npos)
        GTEST_SKIP() << "the zone journal is not part of this build";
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
    // client with the right one from another address.
    const std::string base = "hostname=home.site.test&myip=192.0.2.1&myip6=2001:db8::1";
    std::ostringstream script;
    script << "for i in $(seq 40); do /usr/bin/curl -sk -m 60 --interface 127.0.0.2 -u 'router:wrong'$i '"
           << url("/api/v1/dyndns/update", base) << "' > " << (tmp / "hammer.") << "$i & done; "
           << "/usr/bin/curl -sk -m 30 -u 'router:Router pw 1' '" << url("/api/v1/dyndns/update", base) << "' > "
           << (tmp / "good") << "; wait";
    auto r = testsupport::run({"/bin/sh", "-c", script.str()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(tmp / "good"), "nochg\n") << log();
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(readFile(tmp / ("hammer." + std::to_string(i))), "badauth\n") << i;
    // Past its budget of ten the peer got no password check at all.
    EXPECT_EQ(logCount("Dynamic DNS: invalid password for user"), 10u);
    // While its budget lasts, even the right password from that peer is
    // refused: guessing teaches it nothing. Others are not affected.
    EXPECT_EQ(update(base, "router:Router pw 1", "127.0.0.2").body, "badauth\n");
    EXPECT_EQ(update(base, "router:Router pw 1", "127.0.0.3").body, "nochg\n");
}

} // namespace

} // namespace dyndnsroad_test
